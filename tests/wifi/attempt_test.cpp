// The attempt engine with a scripted opener: slots, order, de-duplication, time limits, the winner, the
// losers' closing, a failure that ends the search, and cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "wifi/attempt.h"

using namespace std::chrono_literals;
using namespace zelvor;
using wifi::AttemptSpec;

namespace {

struct Handle {
  std::string host;
};

// Each address behaves as scripted: opens after a delay, fails after a delay, or hangs until cancelled.
struct Script {
  struct Plan {
    std::chrono::milliseconds after{0};
    bool opens = false;
    bool hangs = false;
    bool aborts = false;
    bool late = false;     // opens only once it was cancelled: it comes while the winner is being taken
    std::size_t with = 0;  // its time starts once this many openings run at once
  };
  std::map<std::string, Plan> plans;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> started, failures, closed;
  int running = 0, most_running = 0;

  AttemptSpec<Handle> spec(std::size_t parallel = 6, std::chrono::milliseconds limit = 5s) {
    AttemptSpec<Handle> s;
    s.parallel = parallel;
    s.limit = limit;
    s.open = [this](const std::string& host, ios::io::Deadline, const ios::io::CancelPtr& cancel) {
      Plan p;
      {
        // Looked up, never inserted: openings run on several threads at once.
        std::lock_guard lock(m);
        if (auto it = plans.find(host); it != plans.end()) p = it->second;
        started.push_back(host);
        most_running = std::max(most_running, ++running);
      }
      cv.notify_all();
      struct Leave {
        Script* s;
        ~Leave() {
          std::lock_guard lock(s->m);
          --s->running;
        }
      } leave{this};
      if (p.with > 0) {
        std::unique_lock lock(m);
        cv.wait_for(lock, 30s, [&] { return most_running >= static_cast<int>(p.with); });
      }
      if (p.late) {
        auto until = std::chrono::steady_clock::now() + 30s;
        while (!cancel->cancelled() && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(2ms);
        return Handle{host};
      }
      auto until = std::chrono::steady_clock::now() + (p.hangs ? 60s : p.after);
      while (std::chrono::steady_clock::now() < until) {
        if (cancel->cancelled()) throw ios::io::cancelled_error();
        std::this_thread::sleep_for(2ms);
      }
      if (p.aborts) throw wifi::SearchAbort{std::make_exception_ptr(Error(Kind::OSError, "no record file"))};
      if (!p.opens) throw Error(Kind::ConnectionRefusedError, "refused by " + host);
      return Handle{host};
    };
    s.failed = [this](const std::string& host, std::exception_ptr e) {
      failures.push_back(host + ": " + kind_name(e) + " " + message_of(e));
    };
    s.close = [this](Handle& h) {
      std::lock_guard lock(m);
      closed.push_back(h.host);
    };
    return s;
  }
};

std::function<bool(const std::string&)> fresh(std::set<std::string>& tried) {
  return [&tried](const std::string& h) { return tried.insert(h).second; };
}

}  // namespace

TEST(Attempt, SixAtOnceInOrderAndTheSeventhWhenOneEnds) {
  Script s;
  // h1 fails once all six run; the others hang until cancelled, so no second failure can come before the
  // winner however slowly h7 gets going.
  s.plans["h1"] = {20ms};
  s.plans["h1"].with = 6;
  for (int i = 2; i <= 6; ++i) s.plans["h" + std::to_string(i)] = {0ms, false, /*hangs=*/true};
  s.plans["h7"] = {0ms, /*opens=*/true};
  std::set<std::string> tried;
  auto got = wifi::attempt<Handle>({"h1", "h2", "h3", "h4", "h5", "h6", "h7"}, fresh(tried), s.spec(6, 30s));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->host, "h7");
  EXPECT_EQ(s.most_running, 6);
  // h7 waited for a slot: it started only after h1 had failed.
  ASSERT_EQ(s.started.size(), 7u);
  EXPECT_EQ(s.started.back(), "h7");
  EXPECT_EQ(s.failures.front(), "h1: ConnectionRefusedError refused by h1");
  // The others were cancelled: no entries for them, nothing to close.
  EXPECT_EQ(s.failures.size(), 1u);
  EXPECT_TRUE(s.closed.empty());
}

TEST(Attempt, AddressesAreTriedOncePerSearch) {
  Script s;
  std::set<std::string> tried;
  EXPECT_FALSE(wifi::attempt<Handle>({"a", "b", "a"}, fresh(tried), s.spec()));
  EXPECT_EQ(s.started.size(), 2u);
  // Everything tried before: nothing starts at all.
  EXPECT_FALSE(wifi::attempt<Handle>({"b", "a"}, fresh(tried), s.spec()));
  EXPECT_FALSE(wifi::attempt<Handle>({}, fresh(tried), s.spec()));
  EXPECT_EQ(s.started.size(), 2u);
  EXPECT_EQ(s.failures.size(), 2u);
}

TEST(Attempt, FirstToFinishWinsAndLateOnesAreClosed) {
  Script s;
  s.plans["slow"] = {3s, true};  // cancelled long before it would open
  s.plans["fast"] = {50ms, true};
  s.plans["near"].late = true;
  s.plans["hang"] = {0ms, false, true};
  std::set<std::string> tried;
  auto got = wifi::attempt<Handle>({"slow", "fast", "near", "hang"}, fresh(tried), s.spec());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->host, "fast");
  EXPECT_EQ(got->handle.host, "fast");
  // Whatever opened besides the winner was closed; cancelled openings left no entry.
  for (const auto& c : s.closed) EXPECT_NE(c, "fast");
  EXPECT_EQ(s.closed, (std::vector<std::string>{"near"}));
  EXPECT_TRUE(s.failures.empty()) << ::testing::PrintToString(s.failures);
}

TEST(Attempt, TimeLimitCountsFromTheSlot) {
  Script s;
  s.plans["a"] = {0ms, false, true};
  s.plans["b"] = {150ms, true};  // waits for a's slot, then has its own second
  std::set<std::string> tried;
  auto got = wifi::attempt<Handle>({"a", "b"}, fresh(tried), s.spec(1, 1s));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->host, "b");
  EXPECT_EQ(s.failures, (std::vector<std::string>{"a: TimeoutError "}));
}

TEST(Attempt, AFailureOfTheOpenerItselfEndsTheSearch) {
  Script s;
  s.plans["bad"] = {20ms, false, false, true};
  s.plans["ok"] = {3s, true};  // cancelled by the failure long before it would open
  s.plans["hang"] = {0ms, false, true};
  std::set<std::string> tried;
  try {
    wifi::attempt<Handle>({"ok", "bad", "hang"}, fresh(tried), s.spec());
    ADD_FAILURE() << "no failure";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Kind::OSError);
  }
  EXPECT_TRUE(s.failures.empty());
  EXPECT_EQ(s.running, 0);  // every opening had ended before the failure came out
}

TEST(Attempt, CancellingTheSearchCancelsOpeningsAndClosesWhatOpened) {
  Script s;
  s.plans["stubborn"].late = true;
  s.plans["hang"] = {0ms, false, true};
  auto cancel = std::make_shared<ios::io::Cancel>();
  // Cancelled once both openings have started.
  std::thread canceller([&] {
    {
      std::unique_lock lock(s.m);
      s.cv.wait_for(lock, 20s, [&] { return s.started.size() == 2; });
    }
    cancel->cancel();
  });
  std::set<std::string> tried;
  try {
    wifi::attempt<Handle>({"stubborn", "hang"}, fresh(tried), s.spec(), cancel);
    ADD_FAILURE() << "not cancelled";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Kind::CancelledError);
  }
  canceller.join();
  EXPECT_EQ(s.running, 0);
  EXPECT_TRUE(s.failures.empty());
  EXPECT_EQ(s.closed, (std::vector<std::string>{"stubborn"}));
}
