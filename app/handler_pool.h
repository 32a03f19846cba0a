#pragma once
// The page server's handler threads: a few threads run the complete requests (actions may take seconds)
// while the io thread only reads and writes. Threads are made as jobs need them, up to `size`.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zelvor {

class HandlerPool {
 public:
  explicit HandlerPool(std::size_t size);
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Runs `job` on a free thread; when none is free and the pool is full, after a running job ends. `job`
  // must not throw.
  void post(std::function<void()> job);
  // Ends the threads once the running jobs are done; jobs not started are dropped.
  void stop();

 private:
  void run();

  const std::size_t size_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;  // threads waiting for a job, woken or not
  bool stopping_ = false;
};

}  // namespace zelvor
