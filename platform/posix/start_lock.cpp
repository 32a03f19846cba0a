#include "platform/start_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace zelvor::platform {

struct StartLock::Impl {
  int fd = -1;
};

StartLock::StartLock(const std::filesystem::path& data_dir, std::chrono::milliseconds limit)
    : impl_(std::make_unique<Impl>()) {
  std::error_code ec;
  if (std::filesystem::create_directories(data_dir, ec))
    std::filesystem::permissions(data_dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
  int fd = ::open((data_dir / "start.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // flock has no time limit of its own: it is tried again in short steps. The holder keeps it only while
  // it starts, so the wait is short.
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      impl_->fd = fd;
      return;
    }
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(fd);
}

StartLock::~StartLock() {
  if (impl_->fd >= 0) ::close(impl_->fd);  // closing the only descriptor ends the lock
}

bool StartLock::held() const { return impl_->fd >= 0; }

}  // namespace zelvor::platform
