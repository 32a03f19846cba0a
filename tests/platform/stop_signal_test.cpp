// The stop signal of background loops: waits and wake functions.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/stop_signal.h"

using namespace std::chrono_literals;
using zelvor::platform::StopSignal;

// A stop request is checked to be permanent: it ends a wait in progress, makes later waits return
// true at once and runs a registered wake function one time.
TEST(StopSignal, ARequestEndsAWaitOfAnotherThread) {
  StopSignal stop;
  std::atomic<bool> stopped{false};
  // Set just before the wait, so that the request normally finds the thread waiting; if the
  // request comes first, the wait must still return true.
  std::atomic<bool> waiting{false};
  std::thread waiter([&] {
    waiting = true;
    stopped = stop.wait_for(1h);  // only the request can end it within the test's time limit
  });
  while (!waiting) std::this_thread::yield();
  stop.request_stop();
  waiter.join();
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(stop.stop_requested());
  EXPECT_TRUE(stop.wait_for(1h)) << "a wait after the request ends at once";
  stop.request_stop();  // harmless when repeated
}

TEST(StopSignal, PauseEndsWithoutARequest) {
  StopSignal stop;
  EXPECT_FALSE(stop.wait_for(1ms));
  EXPECT_FALSE(stop.stop_requested());
}

TEST(StopSignal, WakeRunsAtTheRequestOnlyWhileItsGuardLives) {
  StopSignal stop;
  int before = 0, gone = 0;
  {
    StopSignal::Wake w(stop, [&] { ++gone; });
  }
  // This guard lives through both requests and still counts once; the one above was destroyed
  // before them, so gone stays 0.
  StopSignal::Wake w(stop, [&] { ++before; });
  stop.request_stop();
  stop.request_stop();
  EXPECT_EQ(before, 1);
  EXPECT_EQ(gone, 0);
  int late = 0;
  StopSignal::Wake after(stop, [&] { ++late; });
  EXPECT_EQ(late, 1) << "a guard made after the request runs its function at once";
}
