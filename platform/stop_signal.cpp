/*
 * A stop ends both kinds of wait under one mutex: threads in wait_for through the condition
 * variable, and waits elsewhere through the registered wake functions. Sharing the lock means a
 * guard made during a stop is never missed: either request_stop finds it in the list, or its
 * constructor sees the flag.
 */
#include "platform/stop_signal.h"

namespace zelvor::platform {

void StopSignal::request_stop() {
  std::lock_guard lock(m_);
  if (stopped_) return;
  stopped_ = true;
  cv_.notify_all();
  for (auto& wake : wakes_) wake();
}

bool StopSignal::stop_requested() const {
  std::lock_guard lock(m_);
  return stopped_;
}

bool StopSignal::wait_for(std::chrono::milliseconds pause) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, pause, [this] { return stopped_; });
}

StopSignal::Wake::Wake(const StopSignal& signal, std::function<void()> wake) : signal_(signal) {
  std::lock_guard lock(signal_.m_);
  if (signal_.stopped_) wake();
  at_ = signal_.wakes_.insert(signal_.wakes_.end(), std::move(wake));
}

// Taking the lock waits out a wake function running on another thread, so what it uses may be
// freed afterwards. A wake function must not destroy its own guard: the mutex is not recursive.
StopSignal::Wake::~Wake() {
  std::lock_guard lock(signal_.m_);
  signal_.wakes_.erase(at_);
}

bool pause(const StopWait& wait, std::chrono::milliseconds d, const StopSignal& stop) {
  return wait ? wait(d, stop) : stop.wait_for(d);
}

}  // namespace zelvor::platform
