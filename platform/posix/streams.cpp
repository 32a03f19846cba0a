#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/streams.h"

namespace zelvor::platform {

bool stream_usable(int fd) noexcept {
  struct stat st;
  return fstat(fd, &st) == 0;
}

void ensure_streams() noexcept {
  for (int fd = 0; fd <= 2; ++fd) {
    if (stream_usable(fd) || errno != EBADF) continue;
    // open() takes the lowest free number, which is `fd` itself since the lower ones are open by now.
    int n = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (n < 0) continue;
    if (n != fd) {
      ::dup2(n, fd);
      ::close(n);
    }
  }
  std::clearerr(stdin);
  std::clearerr(stdout);
  std::clearerr(stderr);
}

bool redirect_output_to(const std::filesystem::path& file) noexcept {
  // The log may hold the page address with its token: readable by the owner only.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::fflush(stdout);
  std::fflush(stderr);
  bool ok = ::dup2(fd, 1) == 1 && ::dup2(fd, 2) == 2;
  ::close(fd);
  std::clearerr(stdout);
  std::clearerr(stderr);
  return ok;
}

void prepare_process() noexcept { ::signal(SIGPIPE, SIG_IGN); }

namespace {
std::atomic<bool> interrupt_seen{false};
extern "C" void on_interrupt(int) { interrupt_seen.store(true); }
}  // namespace

void watch_interrupt() noexcept {
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  // A logout (SIGHUP) or a service manager and `kill` (SIGTERM) must restore the phones as Ctrl+C does.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

bool interrupted() noexcept { return interrupt_seen.load(); }

}  // namespace zelvor::platform
