/*
 * Checks when scheduled teleports run and how the movement loop spends time. Tests put items into
 * the store, hand run_schedule a chosen time in seconds, and read the outcome from the points in
 * sent, the history and the printed lines. The loop tests run on a clock moved by the loop's own
 * pauses and by hand, except the last, which uses a real thread. What has already run is
 * remembered in the Mover, so the order of passes inside a test matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <future>
#include <mutex>
#include <thread>

#include "engine_fixture.h"
#include "platform/error.h"
#include "tests/fakes/lib/loop_thread.h"
#include "tests/fakes/lib/os.h"

using nlohmann::ordered_json;
using zelvor::Point;

namespace {

// Sets the process's time zone for one test (a POSIX rule, so no zone files are needed).
class Zone {
 public:
  explicit Zone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // Copied at once, as setenv may invalidate the pointer that getenv returned.
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~Zone() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// Seconds since 1970 for a UTC date, whatever zone is in force. std::tm counts years from 1900 and
// months from 0, so 2026 and 5 become 126 and 4. The seconds are added as a double to keep
// fractions such as 59.9.
double utc(int y, int mo, int d, int h, int mi, double s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
#ifdef _WIN32
  return static_cast<double>(_mkgmtime(&tm)) + s;
#else
  return static_cast<double>(timegm(&tm)) + s;
#endif
}

ordered_json item(const std::string& time, const std::string& name, ordered_json point) {
  return {{"name", name}, {"point", std::move(point)}, {"time", time}};
}

class Schedule : public EngineFixture, public testing::Test {
 protected:
  // With UTC0 local time equals UTC, so an item at "07:30" is due at utc(..., 7, 30).
  Zone zone{"UTC0"};
  void set_schedule(const std::vector<ordered_json>& items) {
    std::lock_guard g(store.lock);
    store.data["schedule"] = ordered_json(items);
  }
  std::vector<std::string> history_names() {
    std::vector<std::string> out;
    for (const auto& h : store.copy("history")) out.push_back(h["name"].dump());
    return out;
  }
};

}  // namespace

TEST_F(Schedule, RunsOnceInItsMinuteAndAgainNextDay) {
  set_schedule({item("07:30", "Office", {1.5, 2.5})});
  mover.run_schedule(utc(2026, 5, 4, 7, 29, 59.9));
  EXPECT_TRUE(sent.empty());
  mover.run_schedule(utc(2026, 5, 4, 7, 30, 0));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (Point{1.5, 2.5}));
  for (double s : {0.25, 30.0, 59.99}) mover.run_schedule(utc(2026, 5, 4, 7, 30, s));
  mover.run_schedule(utc(2026, 5, 4, 7, 31));
  EXPECT_EQ(sent.size(), 1u);
  // One mark per item, holding the local date of its last run. Later passes that day find the same
  // date and skip the item; the next day the date differs.
  EXPECT_EQ(mover.fired.size(), 1u);
  EXPECT_EQ(mover.fired.begin()->second, "2026-05-04");
  mover.run_schedule(utc(2026, 5, 5, 7, 30, 10));
  EXPECT_EQ(sent.size(), 2u);
  // A day slept through is not made up later.
  mover.run_schedule(utc(2026, 5, 7, 7, 31));
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_EQ(history_names(), (std::vector<std::string>{"\"Office (scheduled)\"", "\"Office (scheduled)\""}));
}

// The marks of what has run are not in the store: a second Mover on the same store starts with
// none and runs the item again at 07:30:40.
TEST_F(Schedule, ProgramStartedAgainInTheSameMinuteRunsItAgain) {
  set_schedule({item("07:30", "Office", {1, 2})});
  mover.run_schedule(utc(2026, 5, 4, 7, 30, 1));
  zelvor::fakes::FunctionSink again_sink{[this](const Point& p) { sent.push_back(p); }};
  zelvor::Mover again(again_sink, store, [this] { return now; });
  again.run_schedule(utc(2026, 5, 4, 7, 30, 40));
  EXPECT_EQ(sent.size(), 2u);
}

// The first two items differ only as 1 against 1.0, which nlohmann compares as equal, so they
// share one run. History lists the newest first, hence Other before Same.
TEST_F(Schedule, EqualItemsRunOnceDifferentItemsInOrder) {
  set_schedule({item("08:00", "Same", {1, 2}), item("08:00", "Same", {1.0, 2.0}),
                item("08:00", "Other", {3, 4}), item("08:01", "Later", {5, 6})});
  mover.run_schedule(utc(2026, 5, 4, 8, 0));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (Point{1, 2}));
  EXPECT_EQ(sent[1], (Point{3, 4}));
  EXPECT_EQ(mover.position(), (Point{3, 4}));
  EXPECT_EQ(history_names(), (std::vector<std::string>{"\"Other (scheduled)\"", "\"Same (scheduled)\""}));
}

TEST_F(Schedule, RemovedAndAddedAgainSameDayDoesNotRunAgain) {
  set_schedule({item("09:15", "Gym", {1, 2})});
  mover.run_schedule(utc(2026, 5, 4, 9, 15));
  set_schedule({});
  // A pass over the empty list must keep the removed item's mark, or the item added back would run
  // at 09:15:20.
  mover.run_schedule(utc(2026, 5, 4, 9, 15, 10));
  set_schedule({item("09:15", "Gym", {1, 2})});
  mover.run_schedule(utc(2026, 5, 4, 9, 15, 20));
  EXPECT_EQ(sent.size(), 1u);
}

// An item is due only if its text equals the zero-padded 24-hour time: "7:30" and "07:30 " both
// differ from "07:30".
TEST_F(Schedule, TimeMustMatchAsText) {
  set_schedule(
      {item("7:30", "Short", {1, 2}), item("07:30 ", "Blank", {1, 2}), item("19:30", "Evening", {3, 4})});
  mover.run_schedule(utc(2026, 5, 4, 7, 30));
  EXPECT_TRUE(sent.empty());
  mover.run_schedule(utc(2026, 5, 4, 19, 30));
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(Schedule, LocalTimeWithDaylightSaving) {
#ifdef _WIN32
  GTEST_SKIP() << "The Windows C runtime takes no daylight-saving rules from TZ; the system's zone cannot be "
                  "set per process.";
#endif
  // CET is one hour ahead of UTC (POSIX writes that as -1), CEST two. This Zone is destroyed
  // before the fixture's, so the two restore TZ in reverse order.
  Zone berlin("CET-1CEST,M3.5.0,M10.5.0/3");
  set_schedule({item("02:30", "Night", {1, 2}), item("12:00", "Noon", {3, 4})});
  // 2026-03-29: at 01:00 UTC local time jumps from 02:00 to 03:00; 02:30 never happens.
  for (double t = utc(2026, 3, 28, 23, 0); t < utc(2026, 3, 29, 3, 0); t += 30) mover.run_schedule(t);
  EXPECT_TRUE(sent.empty());
  mover.run_schedule(utc(2026, 3, 29, 10, 0));  // 12:00 CEST
  EXPECT_EQ(sent.size(), 1u);
  // 2026-10-25: at 01:00 UTC local time goes back from 03:00 to 02:00; 02:30 happens twice, runs once.
  for (double t = utc(2026, 10, 24, 23, 0); t < utc(2026, 10, 25, 3, 0); t += 30) mover.run_schedule(t);
  // 02:30 came at 00:30 and again at 01:30 UTC, but both fall on the local date 2026-10-25, so the
  // mark of the first holds back the second.
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent.back(), (Point{1, 2}));
}

TEST_F(Schedule, HistoryKeepsTheStoredPoint) {
  set_schedule({item("10:00", "Text point", {" 1.5", "2"})});
  mover.run_schedule(utc(2026, 5, 4, 10, 0));
  EXPECT_EQ(sent.at(0), (Point{1.5, 2}));
  auto history = store.copy("history");
  EXPECT_EQ(history[0], (ordered_json{{"name", "Text point (scheduled)"}, {"point", {" 1.5", "2"}}}));
}

TEST_F(Schedule, TeleportDuringRouteStopsIt) {
  mover.start_route(zelvor::Path{{0, 0}, {0, 1}}, 50);
  set_schedule({item("11:00", "Stop here", {5, 5})});
  mover.run_schedule(utc(2026, 5, 4, 11, 0));
  EXPECT_EQ(mover.status().mode, zelvor::MoveMode::idle);
  mover.tick(1, utc(2026, 5, 4, 11, 0));
  EXPECT_EQ(mover.position(), (Point{5, 5}));
}

TEST_F(Schedule, UnreadableItemsAreSkippedAndToldOnce) {
  set_schedule({"just text",
                {{"time", "12:00"}, {"name", "No point"}},
                item("12:00", "Short point", {1}),
                item("12:00", "Deep point", {{1}, {2}}),
                {{"time", 1200}, {"name", "n"}, {"point", {1, 2}}},
                item("12:00", "Good", {1, 2})});
  for (int i = 0; i < 3; ++i) mover.run_schedule(utc(2026, 5, 4, 12, 0, i));
  EXPECT_EQ(sent.size(), 1u);
  // Five unreadable items and three passes give five lines, not fifteen, and the readable item at
  // the end still runs.
  EXPECT_EQ(lines.size(), 5u);
  EXPECT_THAT(lines, testing::Each(testing::StartsWith("Schedule item skipped: it cannot be read: ")));
  EXPECT_THAT(lines, testing::Contains(testing::HasSubstr("No point")));
  {
    std::lock_guard g(store.lock);
    store.data["schedule"] = {{"not", "a list"}};
  }
  mover.run_schedule(utc(2026, 5, 4, 12, 1));
  mover.run_schedule(utc(2026, 5, 4, 12, 2));
  EXPECT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines.back(), R"(Schedule skipped: it is not a list: {"not":"a list"})");
}

// Latitude 100 is out of range, so the first pass throws before it reaches "After". The item is
// marked as run all the same; otherwise it would fail again in each pass of that minute and
// "After" would never run.
TEST_F(Schedule, BadPointCountsAsRunAndHoldsLaterItemsOnePass) {
  set_schedule({item("13:00", "Nowhere", {100, 0}), item("13:00", "After", {1, 2})});
  try {
    mover.run_schedule(utc(2026, 5, 4, 13, 0));
    FAIL() << "no failure";
  } catch (const zelvor::Error& e) {
    EXPECT_EQ(std::string(e.what()), zelvor::RANGE_MESSAGE);
  }
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(store.copy("history").empty());
  mover.run_schedule(utc(2026, 5, 4, 13, 0, 0.25));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (Point{1, 2}));
}

TEST_F(Schedule, HistoryFailureAfterTeleportCountsAsRun) {
  set_schedule({item("14:00", "Spot", {1, 2})});
  // A folder under the temporary file's name makes the save fail after the point was sent. The
  // mark must already be set by then, or the next pass would teleport again.
  std::filesystem::create_directory(dir / "data.tmp");
  EXPECT_THROW(mover.run_schedule(utc(2026, 5, 4, 14, 0)), zelvor::Error);
  EXPECT_EQ(sent.size(), 1u);
  mover.run_schedule(utc(2026, 5, 4, 14, 0, 1));
  EXPECT_EQ(sent.size(), 1u);
}

class Loop : public Schedule {};

// At 10 m/s each 0.25 s pause gives 2.5 m. The third pass sees 10.25 s, cut to 2.0 s, so 5 grows
// to 25; the fourth sees -59.75 s, taken as 0; the fifth adds 2.5 again.
TEST_F(Loop, StepsFollowTheClockWithCapAndFloor) {
  now = utc(2026, 5, 4, 15, 0);
  mover.start_route(zelvor::Path{{0, 0}, {0, 1}}, 36);  // 10 m/s
  int pass = 0;
  std::vector<double> travelled;
  mover.run_loop([&] {
    if (pass > 0) travelled.push_back(mover.status().travelled);
    if (pass == 2) now += 10;  // a stall before the third pass
    if (pass == 3) now -= 60;  // the clock set back before the fourth
    return pass++ < 5;
  });
  ASSERT_EQ(travelled.size(), 5u);
  EXPECT_NEAR(travelled[0], 2.5, 1e-9);
  EXPECT_NEAR(travelled[1], 5.0, 1e-9);
  EXPECT_NEAR(travelled[2], 25.0, 1e-9) << "at most 2.0 s of motion after a stall";
  EXPECT_NEAR(travelled[3], 25.0, 1e-9) << "no motion when the clock goes back";
  EXPECT_NEAR(travelled[4], 27.5, 1e-9);
  EXPECT_EQ(sleeps, std::vector<double>(5, 0.25));
  EXPECT_TRUE(lines.empty());
}

TEST_F(Loop, FailuresArePrintedAndTheLoopGoesOn) {
  now = utc(2026, 5, 4, 16, 0, 0);
  mover.start_route(zelvor::Path{{0, 0}, {0, 1}}, 36);
  set_schedule({item("16:00", "Bad", {0, 200})});
  int pass = 0;
  // The bad item is marked as run in the first pass, so it prints once. The other two passes give
  // 2 x 0.25 s x 10 m/s = 5 m.
  mover.run_loop([&] { return pass++ < 3; });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::string("Movement error: ") + zelvor::RANGE_MESSAGE);
  // The failed pass did not tick (its time is dropped); the two after it did.
  EXPECT_NEAR(mover.status().travelled, 5.0, 1e-9);
}

TEST_F(Loop, SendFailureIsPrinted) {
  int calls = 0;
  zelvor::fakes::FunctionSink failing_sink{[&](const Point&) {
    // The first call comes from start_route and must succeed; each pass of the loop then fails.
    if (++calls > 1) throw zelvor::runtime_error("pipe closed");
  }};
  zelvor::Mover failing(
      failing_sink, store, [this] { return now; }, {}, [this](double s) { now += s; },
      [this](const std::string& l) { lines.push_back(l); });
  failing.start_route(zelvor::Path{{0, 0}, {0, 1}}, 36);
  int pass = 0;
  failing.run_loop([&] { return pass++ < 2; });
  EXPECT_EQ(lines, (std::vector<std::string>{"Movement error: pipe closed", "Movement error: pipe closed"}));
  // Distance counts even when the send fails: the route moves on by 2.5 m in each pass.
  EXPECT_NEAR(failing.status().travelled, 5.0, 1e-9);
}

// The real pause and clock: the loop moves the position until a stop request, which ends it.
TEST_F(Loop, RunForeverEndsOnAStopRequest) {
  std::mutex m;
  std::condition_variable cv;
  int moves = 0;
  zelvor::fakes::FunctionSink counting{[&](const Point&) {
    std::lock_guard lock(m);
    ++moves;
    cv.notify_all();
  }};
  zelvor::Mover real(counting, store, {}, {}, {}, [this](const std::string& l) { lines.push_back(l); });
  real.start_route(zelvor::Path{{0, 0}, {0, 1}}, 36);
  zelvor::testing::LoopThread loop([&](const zelvor::platform::StopSignal& stop) { real.run_forever(stop); });
  {
    std::unique_lock lock(m);
    // Two moves, because start_route already sends one. The lock ends with this block; held
    // longer, it would stall the sink and so the loop.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return moves >= 2; })) << "a pass moved";
  }
  loop.request_stop();
  ASSERT_TRUE(loop.ended_within(std::chrono::seconds(20)));
  // A stop ends the loop, not the route, which at about 111 km is still far from its end.
  EXPECT_EQ(real.status().mode, zelvor::MoveMode::route);
  EXPECT_TRUE(lines.empty());
}
