// The page server's handler threads on their own.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "app/handler_pool.h"

namespace {

// One event that a job can wait for, with a bound.
class Flag {
 public:
  void set() {
    {
      std::lock_guard g(m_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock g(m_);
    return cv_.wait_for(g, limit, [&] { return set_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool set_ = false;
};

TEST(HandlerPool, AQuickJobPostedRightAfterALongOneRunsBesideIt) {
  // A pool whose one thread has finished a job and waits for the next: the long job wakes it, and the quick
  // job posted before that thread has taken the long one must get a thread of its own.
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    zelvor::HandlerPool pool(16);
    Flag warmed, quick_ran, long_done;
    pool.post([&] { warmed.set(); });
    ASSERT_TRUE(warmed.wait(std::chrono::seconds(30)));
    bool quick_came_while_long_ran = false;
    pool.post([&] {
      quick_came_while_long_ran = quick_ran.wait(std::chrono::seconds(5));
      long_done.set();
    });
    pool.post([&] { quick_ran.set(); });
    ASSERT_TRUE(long_done.wait(std::chrono::seconds(30)));
    ASSERT_TRUE(quick_came_while_long_ran) << "the quick job waited for the long one";
  }
}

TEST(HandlerPool, AFullPoolRunsTwoAtOnceAndTheRestAsThreadsFree) {
  // Two threads, four jobs; the first two each wait until both run at once.
  zelvor::HandlerPool pool(2);
  std::mutex m;
  std::condition_variable cv;
  int running = 0, most = 0, ended = 0;
  bool met[2] = {false, false};
  for (int i = 0; i < 4; ++i)
    pool.post([&, i] {
      std::unique_lock g(m);
      most = std::max(most, ++running);
      cv.notify_all();
      if (i < 2) met[i] = cv.wait_for(g, std::chrono::seconds(30), [&] { return most >= 2; });
      --running;
      ++ended;
      cv.notify_all();
    });
  std::unique_lock g(m);
  ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(60), [&] { return ended == 4; }));
  EXPECT_TRUE(met[0] && met[1]) << "the first two jobs did not run at once";
  EXPECT_EQ(most, 2);
}

}  // namespace
