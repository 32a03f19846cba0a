#pragma once
// The stop request of background loops: every wait on it ends at once when the stop is requested.
//
// Written here rather than with std::stop_callback (and the stop_token waits of condition_variable_any built
// on it): in the Windows build's C++ library, removing a callback while another thread runs it can wait
// for ever on a wake-up that is lost.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>

namespace zelvor::platform {

class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Sets the request, ends every wait and runs every registered wake function. Harmless when repeated.
  void request_stop();
  bool stop_requested() const;

  // Waits `pause`, or less when the stop is requested meanwhile (also before the call); true when stopped.
  bool wait_for(std::chrono::milliseconds pause) const;

  // While it lives, `wake` runs at the stop request (at once when the request was made already), for waits
  // that no condition variable ends (a network library's). `wake` runs with the signal's lock held and
  // must be short; once the guard is gone it never runs again.
  class Wake {
   public:
    Wake(const StopSignal& signal, std::function<void()> wake);
    ~Wake();
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;

   private:
    const StopSignal& signal_;
    std::list<std::function<void()>>::iterator at_;
  };

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;
  mutable std::list<std::function<void()>> wakes_;
};

// A loop's pause as a replaceable piece (tests record pauses instead of waiting): the contract of
// StopSignal::wait_for.
using StopWait = std::function<bool(std::chrono::milliseconds pause, const StopSignal& stop)>;

// `wait` when set, else stop.wait_for.
bool pause(const StopWait& wait, std::chrono::milliseconds pause, const StopSignal& stop);

}  // namespace zelvor::platform
