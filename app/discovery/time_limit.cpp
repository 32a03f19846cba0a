/*
 * Runs a call under a deadline: a second thread waits for it to end and fires the cancel switch if
 * time runs out first.
 */
#include "app/discovery/time_limit.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/error.h"

namespace zelvor::discovery {

void run_within(std::chrono::milliseconds limit, const ios::io::CancelPtr& cancel,
                const std::function<void()>& body) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false, fired = false;
  std::thread watchdog([&] {
    std::unique_lock lock(m);
    // The predicate also catches a body that ended before this wait began.
    if (!cv.wait_for(lock, limit, [&] { return done; })) {
      fired = true;
      if (cancel) cancel->cancel();
    }
  });
  // Needed on both ways out, since destroying an unjoined std::thread ends the process; after the
  // join `fired` can be read without the lock.
  auto finish = [&] {
    {
      std::lock_guard lock(m);
      done = true;
    }
    cv.notify_all();
    watchdog.join();
  };
  try {
    body();
  } catch (...) {
    finish();
    if (fired) throw Error(Kind::TimeoutError, "The phone did not answer in time.");
    throw;
  }
  finish();
  if (fired) throw Error(Kind::TimeoutError, "The phone did not answer in time.");
}

}  // namespace zelvor::discovery
