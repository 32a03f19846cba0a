#include "app/handler_pool.h"

#include <algorithm>

namespace zelvor {

HandlerPool::HandlerPool(std::size_t size) : size_(std::max<std::size_t>(1, size)) {}

HandlerPool::~HandlerPool() { stop(); }

void HandlerPool::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  jobs_.push_back(std::move(job));
  // A woken thread stays idle until it takes a job, so every waiting job has a thread of its own only while
  // the waiting jobs are no more than the idle threads; otherwise two jobs would share one.
  if (jobs_.size() > idle_ && threads_.size() < size_) {
    try {
      threads_.emplace_back([this] { run(); });
    } catch (...) {
      // No new thread to be had: the job waits for one of those there are.
    }
  }
  cv_.notify_one();
}

void HandlerPool::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    jobs_.clear();
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

void HandlerPool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace zelvor
