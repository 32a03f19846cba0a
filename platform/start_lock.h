#pragma once
// Makes "am I the first instance?" atomic for the starts of one user: a start holds this lock while it looks
// for a running instance and, when there is none, until its own server serves and running.json names it. A
// second start at the same moment waits here and then finds the first.
#include <chrono>
#include <filesystem>
#include <memory>

namespace zelvor::platform {

class StartLock {
 public:
  // Waits at most `limit` for the lock of the data folder `data_dir` (creating the folder): an advisory lock
  // on a file there on POSIX, a named mutex for that folder on Windows. The lock ends with the object or the
  // process. A start that could not have it (held() false) goes on as a start without the lock would.
  StartLock(const std::filesystem::path& data_dir, std::chrono::milliseconds limit);
  ~StartLock();
  StartLock(const StartLock&) = delete;
  StartLock& operator=(const StartLock&) = delete;
  bool held() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvor::platform
