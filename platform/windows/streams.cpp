#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>

#include "platform/streams.h"

namespace zelvor::platform {

namespace {

std::FILE* stream_of(int fd) { return fd == 0 ? stdin : fd == 1 ? stdout : stderr; }

bool file_usable(std::FILE* f) {
  if (!f) return false;
  int fd = _fileno(f);
  if (fd < 0) return false;  // a windowless process starts with streams that have no descriptor (-2)
  if (_get_osfhandle(fd) == -1) return false;
  struct _stat64 st;
  return _fstat64(fd, &st) == 0;
}

// Makes `f` a stream over descriptor `fd`: the stream first gets a descriptor of its own when it has none,
// which then becomes a copy of `fd`.
bool attach(std::FILE* f, int fd, const char* mode) {
  if (_fileno(f) < 0) {
    std::FILE* reopened = nullptr;
    if (freopen_s(&reopened, "NUL", mode, f) != 0) return false;
  }
  if (_dup2(fd, _fileno(f)) != 0) return false;
  std::clearerr(f);
  // The runtime has no line buffering (_IOLBF acts as full buffering): output streams write through.
  if (f != stdin) setvbuf(f, nullptr, _IONBF, 0);
  return true;
}

}  // namespace

bool stream_usable(int fd) noexcept { return file_usable(stream_of(fd)); }

void ensure_streams() noexcept {
  static const DWORD numbers[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 0; i < 3; ++i) {
    std::FILE* f = stream_of(i);
    if (file_usable(f)) continue;
    HANDLE h = GetStdHandle(numbers[i]);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
    if (GetFileType(h) == FILE_TYPE_UNKNOWN) continue;
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), 0);
    if (fd < 0) continue;
    attach(f, fd, i == 0 ? "r" : "w");
    // The new descriptor is not closed: it owns the parent's handle, which must stay open for the stream.
  }
}

bool redirect_output_to(const std::filesystem::path& file) noexcept {
  // No delete sharing: a second process of the program cannot move the log away while this one writes it.
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_TEXT);
  if (fd < 0) {
    CloseHandle(h);
    return false;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  bool ok = attach(stdout, fd, "w") && attach(stderr, fd, "w");
  if (ok) {
    SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdout))));
    SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stderr))));
  }
  _close(fd);
  return ok;
}

void prepare_process() noexcept {}

namespace {
std::atomic<bool> interrupt_seen{false};
BOOL WINAPI on_console_event(DWORD type) {
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) {
    interrupt_seen.store(true);
    return TRUE;
  }
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    // The process ends as soon as this handler returns: wait here while the main thread runs the stop
    // sequence and exits (the system ends the process after its own grace period at the latest).
    interrupt_seen.store(true);
    Sleep(INFINITE);
    return TRUE;
  }
  return FALSE;
}
}  // namespace

void watch_interrupt() noexcept { SetConsoleCtrlHandler(on_console_event, TRUE); }

bool interrupted() noexcept { return interrupt_seen.load(); }

}  // namespace zelvor::platform
