/*
 * Gives tests one set of calls for environment variables, temporary folders, processes, line ends
 * and standard streams, with the Windows or POSIX variant chosen at compile time. On Windows the
 * environment exists twice, in the system and in the C runtime, and set_env and unset_env update
 * both; a variable that is set but empty lives in the system's copy alone.
 */
#include "tests/fakes/lib/os.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include "platform/environment.h"
#include "platform/windows/utf16.h"
#else
#include <signal.h>
#endif

namespace zelvor::testing {

std::string fake_program(const std::string& name) {
  return std::string(ZELVOR_FAKES_DIR) + "/" + name + EXE_SUFFIX;
}

void set_env(const std::string& name, const std::string& value, bool overwrite) {
#ifdef _WIN32
  if (!overwrite && platform::environment_variable(name)) return;
  SetEnvironmentVariableW(platform::win::widen(name).c_str(), platform::win::widen(value).c_str());
  // The C runtime's copy serves std::getenv; an empty value would remove it there, so it is dropped instead.
  _putenv_s(name.c_str(), value.c_str());
  // _putenv_s with an empty value also removes the system's entry, so the empty one is put back
  // after it.
  if (value.empty()) SetEnvironmentVariableW(platform::win::widen(name).c_str(), L"");
#else
  ::setenv(name.c_str(), value.c_str(), overwrite ? 1 : 0);
#endif
}

void unset_env(const std::string& name) {
#ifdef _WIN32
  _putenv_s(name.c_str(), "");
  // Needed as well for a variable that is set but empty, which the C runtime does not hold.
  SetEnvironmentVariableW(platform::win::widen(name).c_str(), nullptr);
#else
  ::unsetenv(name.c_str());
#endif
}

std::filesystem::path make_temp_folder(const std::string& stem) {
  std::random_device rd;
  std::mt19937_64 gen((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
  for (int tries = 0; tries < 100; ++tries) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%012llx",
                  static_cast<unsigned long long>(gen() & 0xffffffffffffULL));
    auto p = std::filesystem::temp_directory_path() / (stem + "-" + suffix);
    std::error_code ec;
    // False both for a name already taken and for an error; either way a new suffix is tried, up
    // to 100 times. The suffix is 48 random bits as 12 hex digits, so 0xabc gives 000000000abc.
    if (std::filesystem::create_directory(p, ec)) {
      std::filesystem::permissions(p, std::filesystem::perms::owner_all, ec);
      return p;
    }
  }
  throw std::runtime_error("Cannot make a temporary folder.");
}

bool kill_process(long pid) {
#ifdef _WIN32
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  bool ok = TerminateProcess(h, 1) != 0;
  CloseHandle(h);
  return ok;
#else
  // An id of 0 or below would address process groups here, so pid must be positive.
  return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
#endif
}

bool process_exists(long pid) {
#ifdef _WIN32
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  // An ended process can still be opened while someone holds a handle to it; the wait of zero
  // length tells whether it still runs.
  bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
#else
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
#endif
}

std::string text_lines(const std::string& text) {
#ifdef _WIN32
  std::string out;
  for (char c : text) {
    // Added even after an existing '\r': "a\r\n" becomes "a\r\r\n", which lf_lines turns back into
    // "a\r\n".
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
#else
  return text;
#endif
}

std::string lf_lines(const std::string& text) {
#ifdef _WIN32
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
#else
  return text;
#endif
}

void binary_standard_streams() {
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
}

void ignore_broken_pipes() {
#ifndef _WIN32
  ::signal(SIGPIPE, SIG_IGN);
#endif
}

}  // namespace zelvor::testing
