#pragma once
// A background loop on a thread of its own with its stop signal. The destructor asks for the stop and
// joins, also when a test ends early.
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "platform/stop_signal.h"

namespace zelvor::testing {

class LoopThread {
 public:
  explicit LoopThread(std::function<void(const platform::StopSignal&)> body)
      : ended_(done_.get_future()), thread_([this, body = std::move(body)] {
          body(stop_);
          done_.set_value();
        }) {}
  ~LoopThread() {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  void request_stop() { stop_.request_stop(); }
  // True once the body has returned, waiting at most `limit`.
  bool ended_within(std::chrono::seconds limit) {
    return ended_.wait_for(limit) == std::future_status::ready;
  }

 private:
  platform::StopSignal stop_;
  std::promise<void> done_;
  std::future<void> ended_;
  std::thread thread_;
};

}  // namespace zelvor::testing
