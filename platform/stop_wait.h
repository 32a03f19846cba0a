#pragma once
// Pauses of background loops that a stop request ends at once.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

namespace zelvor::platform {

// Waits `pause`, or less when `stop` is requested meanwhile (also before the call); true when stopped.
template <class Rep, class Period>
bool wait_or_stop(std::chrono::duration<Rep, Period> pause, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // Nothing else notifies `cv`: only the stop request or the end of the pause ends the wait.
  return cv.wait_for(lock, stop, pause, [] { return false; }) || stop.stop_requested();
}

// A loop's pause as a replaceable piece (tests record pauses instead of waiting): same contract as
// wait_or_stop.
using StopWait = std::function<bool(std::chrono::milliseconds pause, std::stop_token stop)>;

}  // namespace zelvor::platform
