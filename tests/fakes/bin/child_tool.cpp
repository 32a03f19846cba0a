// A small child for the process tests, the same on POSIX and Windows (where no shell or coreutils can be
// assumed). Standard streams are binary. Usage: child_tool COMMAND [ARGS...]
//   lines           reads one line, writes "in:LINE env:$ZELVOR_T", "err" on standard error, then "a\rb\r\nc"
//   cat-exit N      copies standard input to standard output, then exits with N
//   env NAME...     writes "[value]" for each variable ("[unset]" when it is not set), then "\n"
//   cat-out-err     copies standard input, writes "out\n", "err\n" on standard error, and "null-err\n" when
//                   standard error is the null device
//   pwd-exit N      writes the current folder and "\n", then exits with N
//   sleep SECONDS   sleeps (at most 60 seconds)
//   args            writes "[ARG]\n" for each further argument
//   echo TEXT       writes TEXT and "\n"
//   out-err         writes "e1" (standard error), "o1", "e2" (standard error), "o2", each line flushed
//   crash           writes "before\n", then crashes (SIGSEGV; an access-violation status on Windows)
//   kill-self       ends itself with SIGKILL (POSIX only)
//   leave-sleeper N starts "child_tool sleep N" sharing its standard output, writes "started\n" and exits
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#endif

#include "platform/arguments.h"
#include "platform/environment.h"
#include "platform/paths.h"
#include "tests/fakes/lib/os.h"

namespace {

void out(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }
void err(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stderr); }

void copy_input() {
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) std::fwrite(buf, 1, n, stdout);
}

bool stderr_is_null_device() {
#ifdef _WIN32
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  // The null device is a character device that is not a console.
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_CHAR &&
         !GetConsoleMode(h, &mode);
#else
  struct stat a {
  }, b{};
  return ::fstat(2, &a) == 0 && ::stat("/dev/null", &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
#endif
}

// Starts this program with "sleep SECONDS"; it inherits standard output and outlives this process.
bool leave_sleeper(const std::string& seconds) {
#ifdef _WIN32
  std::wstring command = L"\"" + zelvor::platform::executable_path().wstring() + L"\" sleep " +
                         std::filesystem::path(seconds).wstring();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  SetHandleInformation(si.hStdOutput, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &si, &pi))
    return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
#else
  std::string self = zelvor::platform::executable_path().string();
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    execl(self.c_str(), self.c_str(), "sleep", seconds.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return true;
#endif
}

[[noreturn]] void crash() {
#ifdef _WIN32
  ExitProcess(0xC0000005u);
#else
  rlimit no_core{0, 0};  // a test's crash leaves no core file behind
  setrlimit(RLIMIT_CORE, &no_core);
  std::signal(SIGSEGV, SIG_DFL);
  std::raise(SIGSEGV);
  std::abort();
#endif
}

}  // namespace

int main(int argc, char** argv) {
  zelvor::testing::binary_standard_streams();
  std::vector<std::string> a = zelvor::platform::command_line_arguments(argc, argv);
  std::string cmd = a.size() > 1 ? a[1] : "";
  if (cmd == "lines") {
    std::string line;
    std::getline(std::cin, line);
    auto t = zelvor::platform::environment_variable("ZELVOR_T");
    out("in:" + line + " env:" + t.value_or("") + "\n");
    std::fflush(stdout);
    err("err\n");
    std::fflush(stderr);
    out("a\rb\r\nc");
    return 0;
  }
  if (cmd == "cat-exit" && a.size() == 3) {
    copy_input();
    std::fflush(stdout);
    return std::atoi(a[2].c_str());
  }
  if (cmd == "env") {
    for (std::size_t i = 2; i < a.size(); ++i)
      out("[" + zelvor::platform::environment_variable(a[i]).value_or("unset") + "]");
    out("\n");
    return 0;
  }
  if (cmd == "cat-out-err") {
    copy_input();
    out("out\n");
    std::fflush(stdout);
    err("err\n");
    std::fflush(stderr);
    if (stderr_is_null_device()) out("null-err\n");
    return 0;
  }
  if (cmd == "pwd-exit" && a.size() == 3) {
    out(std::filesystem::current_path().string() + "\n");
    std::fflush(stdout);
    return std::atoi(a[2].c_str());
  }
  if (cmd == "sleep" && a.size() == 3) {
    double s = std::min(60.0, std::atof(a[2].c_str()));
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
    return 0;
  }
  if (cmd == "args") {
    for (std::size_t i = 2; i < a.size(); ++i) out("[" + a[i] + "]\n");
    return 0;
  }
  if (cmd == "echo" && a.size() == 3) {
    out(a[2] + "\n");
    return 0;
  }
  if (cmd == "out-err") {
    for (const char* line : {"e1\n", "o1\n", "e2\n", "o2\n"}) {
      std::FILE* stream = line[0] == 'e' ? stderr : stdout;
      std::fputs(line, stream);
      std::fflush(stream);
    }
    return 0;
  }
  if (cmd == "crash") {
    out("before\n");
    std::fflush(stdout);
    crash();
  }
#ifndef _WIN32
  if (cmd == "kill-self") std::raise(SIGKILL);
#endif
  if (cmd == "leave-sleeper" && a.size() == 3) {
    if (!leave_sleeper(a[2])) return 3;
    out("started\n");
    std::fflush(stdout);
    return 0;
  }
  err("child_tool: unknown command\n");
  return 2;
}
