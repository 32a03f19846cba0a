// The pump and hold rules, with fake send and clear operations on a real event loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/error.h"
#include "worker/emit.h"
#include "worker/off_loop.h"
#include "worker/pump.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ElementsAre;
using zelvor::worker::ClearOp;
using zelvor::worker::Inbox;
using zelvor::worker::Position;
using zelvor::worker::PumpLimits;
using zelvor::worker::SendOp;
using zelvor::worker::Task;

namespace {

// The pump's event lines as "ready", "moved 1.000000, 2.000000", ...
class EventList : public zelvor::worker::Events {
 public:
  std::vector<std::string> lines;

 protected:
  void write(const std::string& line) override {
    // Each event line carries two characters ahead of its JSON, which substr(2) drops. An event
    // with an empty message is stored as its bare name, so the start shows up as "ready" without a
    // trailing space.
    auto j = nlohmann::json::parse(line.substr(2));
    std::string m = j["message"];
    lines.push_back(j["event"].get<std::string>() + (m.empty() ? "" : " " + m));
  }
};

// One test's world: an inbox fed by a script coroutine, fake operations that record what they are asked,
// and the events the pump emits.
struct Bench {
  asio::io_context loop;
  Inbox inbox{Inbox::NoReader{}};
  EventList out;
  // An alias of this object's own out.lines, so a Bench has to stay where it was built: a copy's
  // events would still refer to the first object's list.
  std::vector<std::string>& events = out.lines;
  std::vector<std::string> ops;  // "send 1,2", "clear"
  // Zero means the fake does not suspend at all, because the operations test count() before they
  // sleep.
  std::chrono::milliseconds send_takes{0}, clear_takes{0};
  bool send_fails = false;
  bool clear_fails = false;
  // What the coroutine under test ended with. It stays null after a normal end, so finished is
  // needed to tell "ended well" from "still running".
  std::exception_ptr failure;
  bool finished = false;

  // The request is recorded before the delay and the failure, so a send that is cut off or throws
  // still counts in ops. The stream prints six significant digits: 151.2093 is recorded as
  // "151.209". The returned operation holds a pointer to this Bench.
  SendOp send() {
    return [this](double lat, double lon) -> Task<> {
      std::ostringstream s;
      s << "send " << lat << "," << lon;
      ops.push_back(s.str());
      if (send_takes.count()) co_await sleep(send_takes);
      if (send_fails) throw zelvor::runtime_error("phone gone");
    };
  }
  ClearOp clear() {
    return [this]() -> Task<> {
      ops.push_back("clear");
      if (clear_takes.count()) co_await sleep(clear_takes);
      if (clear_fails) throw zelvor::runtime_error("clear failed");
    };
  }
  // The timer runs on the awaiting coroutine's own executor. When a limit cancels that coroutine,
  // the wait throws, so a fake with a 5 s delay ends at the limit and not after 5 s.
  static Task<> sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(d);
    co_await t.async_wait(asio::use_awaitable);
  }
  // Waits on the loop until `pred` holds (bounded).
  Task<> until(std::function<bool()> pred, std::chrono::milliseconds limit = 10s) {
    // Polls every 5 ms. Running out of time only records a test failure and does not throw, so the
    // script goes on to its end_input and the pump can still finish.
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred() && std::chrono::steady_clock::now() < end) co_await sleep(5ms);
    EXPECT_TRUE(pred()) << "condition not reached";
  }
  // Goes through the same JSON line parsing as the clear and stop commands, so positions and
  // commands reach the inbox in the order the script gives them.
  void set(double lat, double lon) {
    inbox.handle_line(nlohmann::json{{"cmd", "set"}, {"lat", lat}, {"lon", lon}}.dump());
  }
  size_t count(const std::string& op) const {
    return static_cast<size_t>(std::count(ops.begin(), ops.end(), op));
  }

  // Runs `under_test` and `script` side by side until both end (bounded by the loop's own limit).
  void run(Task<> under_test, std::function<Task<>()> script) {
    // The exception is kept, not rethrown, so that a test can compare its text. An exception from
    // the script is treated differently: it is rethrown out of run_for and fails the test.
    asio::co_spawn(loop, std::move(under_test), [this](std::exception_ptr e) {
      failure = e;
      finished = true;
    });
    // A coroutine made from a lambda reads its captures from the lambda object, not from its own
    // frame. The script parameter holds that object until run returns, which covers the whole time
    // the loop runs.
    asio::co_spawn(loop, script(), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    // Returns as soon as no work is left; the 60 s only count when something hangs. The ASSERT
    // below leaves this method alone, so the caller's own checks still run after it fails.
    loop.run_for(60s);
    ASSERT_TRUE(finished);
  }
  // A failure without a message gives "TimeoutError: " with nothing after the space, while no
  // failure gives an empty string.
  std::string failure_text() const {
    return failure ? zelvor::kind_name(failure) + ": " + zelvor::message_of(failure) : "";
  }
};

// Limits far below the 5 s the hanging fakes take, so a cut by a limit shows clearly in the
// elapsed time. The 10 ms pass lets tests that look for extra sends wait only a few hundred
// milliseconds.
PumpLimits fast() { return PumpLimits{.send = 300ms, .clear = 300ms, .failed_clear = 200ms, .pass = 10ms}; }

TEST(Pump, SendsEachNewPositionOnceWithoutKeepalive) {
  Bench b;
  b.run(zelvor::worker::pump(b.inbox, b.out, b.send(), std::nullopt, b.clear(), fast()), [&]() -> Task<> {
    co_await b.sleep(50ms);  // the first passes find nothing: nothing is sent
    EXPECT_TRUE(b.ops.empty());
    b.set(-33.8688, 151.2093);
    co_await b.until([&] { return b.ops.size() == 1; });
    // About fifteen passes of 10 ms, in which an unwanted second send would show up.
    co_await b.sleep(150ms);
    b.inbox.end_input();
  });
  EXPECT_EQ(b.failure, nullptr);
  // The operation text has six significant digits and the event has six decimals, hence 151.209
  // here and 151.209300 below for the same longitude.
  EXPECT_THAT(b.ops, ElementsAre("send -33.8688,151.209"));
  EXPECT_THAT(b.events, ElementsAre("ready", "moved -33.868800, 151.209300"));
}

TEST(Pump, KeepaliveResendsTheLastPositionWithoutANewMoved) {
  // No keepalive and a keepalive of 0.0 both mean that nothing is re-sent: one position gives one
  // send, even after 300 ms.
  for (std::optional<double> off : {std::optional<double>{}, std::optional<double>{0.0}}) {
    Bench quiet;
    quiet.run(zelvor::worker::pump(quiet.inbox, quiet.out, quiet.send(), off, {}, fast()), [&]() -> Task<> {
      quiet.set(1, 2);
      co_await quiet.sleep(300ms);
      quiet.inbox.end_input();
    });
    EXPECT_EQ(quiet.ops.size(), 1u);
  }
  Bench b;
  std::vector<std::chrono::steady_clock::time_point> at;
  auto send = b.send();
  // The time is taken after the send has returned, so the gaps below run from the end of one send
  // to the end of the next. With a keepalive of 0.15 s each gap must be at least 150 ms.
  SendOp timed = [&](double lat, double lon) -> Task<> {
    co_await send(lat, lon);
    at.push_back(std::chrono::steady_clock::now());
  };
  b.run(zelvor::worker::pump(b.inbox, b.out, timed, 0.15, b.clear(), fast()), [&]() -> Task<> {
    b.set(1, 2);
    co_await b.until([&] { return b.ops.size() >= 3; });
    b.inbox.end_input();
  });
  EXPECT_EQ(b.failure, nullptr);
  for (const auto& op : b.ops) EXPECT_EQ(op, "send 1,2");
  for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 150ms);
  EXPECT_THAT(b.events, ElementsAre("ready", "moved 1.000000, 2.000000"));
}

TEST(Pump, TheSamePositionAgainIsSentWithoutMoved) {
  Bench b;
  b.run(zelvor::worker::pump(b.inbox, b.out, b.send(), std::nullopt, b.clear(), fast()), [&]() -> Task<> {
    b.set(1, 2);
    co_await b.until([&] { return b.ops.size() == 1; });
    // A repeated position is still a new input and is sent even with no keepalive. Only the moved
    // event depends on a change, so three sends give two of them.
    b.set(1, 2);
    co_await b.until([&] { return b.ops.size() == 2; });
    b.set(1, 3);
    co_await b.until([&] { return b.ops.size() == 3; });
    b.inbox.end_input();
  });
  EXPECT_THAT(b.ops, ElementsAre("send 1,2", "send 1,2", "send 1,3"));
  EXPECT_THAT(b.events, ElementsAre("ready", "moved 1.000000, 2.000000", "moved 1.000000, 3.000000"));
}

TEST(Pump, OnlyTheNewestOfSeveralPositionsIsSent) {
  Bench b;
  b.send_takes = 100ms;
  b.run(zelvor::worker::pump(b.inbox, b.out, b.send(), std::nullopt, b.clear(), fast()), [&]() -> Task<> {
    b.set(1, 1);
    co_await b.until([&] { return b.ops.size() == 1; });
    // These arrive while the first send is in progress.
    b.set(2, 2);
    // There is no co_await between these three calls, so on the single loop thread the pump cannot
    // run in between and finds only 4,4 when its 100 ms send ends.
    b.set(3, 3);
    b.set(4, 4);
    co_await b.until([&] { return b.ops.size() == 2; });
    // Long enough for a late send of 2,2 or 3,3 to appear before the input ends.
    co_await b.sleep(200ms);
    b.inbox.end_input();
  });
  EXPECT_THAT(b.ops, ElementsAre("send 1,1", "send 4,4"));
}

TEST(Pump, ClearForgetsTheLastPosition) {
  Bench b;
  b.run(zelvor::worker::pump(b.inbox, b.out, b.send(), 0.1, b.clear(), fast()), [&]() -> Task<> {
    b.set(1, 2);
    co_await b.until([&] { return b.ops.size() == 1; });
    b.set(5, 5);  // dropped by the clear
    // Handled in the same step as the position above, before the pump can run, so the pump sees
    // the clear request and must not send 5,5 first.
    b.inbox.handle_line(R"({"cmd": "clear"})");
    co_await b.until([&] { return b.count("clear") == 1; });
    co_await b.sleep(300ms);  // longer than the keepalive: nothing is re-sent after a clear
    EXPECT_EQ(b.ops.back(), "clear");
    // The pump takes the request back once it has run the clear; otherwise every later pass would
    // clear again.
    EXPECT_FALSE(b.inbox.clear_requested());
    // The same coordinates as before the clear. They bring a second moved event, which shows that
    // the position used for the comparison was forgotten too.
    b.set(1, 2);
    co_await b.until([&] { return b.ops.back() == "send 1,2"; });
    b.inbox.end_input();
  });
  EXPECT_EQ(b.count("send 5,5"), 0u);
  EXPECT_THAT(b.events, ElementsAre("ready", "moved 1.000000, 2.000000", "moved 1.000000, 2.000000"));
}

TEST(Pump, ClearWithoutAClearOperationOnlyDropsThePosition) {
  Bench b;
  b.run(zelvor::worker::pump(b.inbox, b.out, b.send(), std::nullopt, {}, fast()), [&]() -> Task<> {
    co_await b.sleep(30ms);
    b.set(1, 2);
    b.inbox.handle_line(R"({"cmd": "clear"})");
    co_await b.sleep(100ms);
    b.inbox.end_input();
  });
  EXPECT_TRUE(b.ops.empty());
  // With an empty clear operation the pump leaves the request set, so whoever reads the inbox
  // after the pump can still see that a clear was asked for.
  EXPECT_TRUE(b.inbox.clear_requested());
}

TEST(Pump, APositionPendingWhenStoppedIsNeverSent) {
  Bench b;
  // Position, stop and end of input are all in the inbox before the pump starts. It still
  // announces ready, then ends without sending.
  b.set(1, 2);
  b.inbox.handle_line(R"({"cmd": "stop"})");
  b.inbox.end_input();
  b.run(zelvor::worker::pump(b.inbox, b.out, b.send(), 1.0, b.clear(), fast()),
        []() -> Task<> { co_return; });
  EXPECT_TRUE(b.ops.empty());
  EXPECT_THAT(b.events, ElementsAre("ready"));
}

TEST(Pump, InputWakesThePumpLongBeforeThePassEnds) {
  // With a pass of an hour, every step below happens only if input wakes the pump: the loop's own limit
  // (a minute) would end the test first.
  PumpLimits slow = fast();
  slow.pass = std::chrono::hours(1);
  Bench b;
  b.run(zelvor::worker::pump(b.inbox, b.out, b.send(), std::nullopt, b.clear(), slow), [&]() -> Task<> {
    b.set(1, 2);
    co_await b.until([&] { return b.ops.size() == 1; });
    b.inbox.handle_line(R"({"cmd": "clear"})");
    co_await b.until([&] { return b.ops.size() == 2; });
    b.set(3, 4);
    co_await b.until([&] { return b.ops.size() == 3; });
    b.inbox.end_input();
  });
  EXPECT_EQ(b.failure, nullptr);
  EXPECT_THAT(b.ops, ElementsAre("send 1,2", "clear", "send 3,4"));
}

TEST(Pump, TheKeepaliveIsDueWithinAPassOfAnHour) {
  PumpLimits slow = fast();
  slow.pass = std::chrono::hours(1);
  Bench b;
  // The wait has to be cut to whichever comes first, the pass or the next keepalive. Three sends
  // need two keepalives, about 0.2 s, while an hour's pass would run into the loop's 60 s limit.
  b.run(zelvor::worker::pump(b.inbox, b.out, b.send(), 0.1, b.clear(), slow), [&]() -> Task<> {
    b.set(1, 2);
    co_await b.until([&] { return b.ops.size() >= 3; });
    b.inbox.end_input();
  });
  EXPECT_EQ(b.failure, nullptr);
  EXPECT_GE(b.ops.size(), 3u);
}

TEST(Pump, SendPastItsLimitFailsWithAnEmptyTimeout) {
  Bench b;
  b.send_takes = 5s;
  b.run(zelvor::worker::pump(b.inbox, b.out, b.send(), 1.0, b.clear(), fast()), [&]() -> Task<> {
    b.set(1, 2);
    // The script ends without ending the input, so only the time limit on the send can end the
    // pump.
    co_return;
  });
  EXPECT_EQ(b.failure_text(), "TimeoutError: ");
  // The moved event follows a send that succeeded, so a send cut at 300 ms leaves ready as the
  // only event.
  EXPECT_THAT(b.events, ElementsAre("ready"));
}

TEST(Pump, AFailingSendOrClearEndsThePumpAtOnce) {
  Bench send;
  send.send_fails = true;
  auto t0 = std::chrono::steady_clock::now();
  send.run(zelvor::worker::pump(send.inbox, send.out, send.send(), 1.0, send.clear(), PumpLimits{}),
           [&]() -> Task<> {
             send.set(1, 2);
             co_return;
           });
  EXPECT_EQ(send.failure_text(), "RuntimeError: phone gone");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // not held until the 10 s limit

  Bench clear;
  clear.clear_fails = true;
  clear.run(zelvor::worker::pump(clear.inbox, clear.out, clear.send(), 1.0, clear.clear(), fast()),
            [&]() -> Task<> {
              // No position was sent before this, yet the clear operation runs: a clear request
              // does not depend on a last position.
              clear.inbox.handle_line(R"({"cmd": "clear"})");
              co_return;
            });
  EXPECT_EQ(clear.failure_text(), "RuntimeError: clear failed");
}

TEST(Pump, ClearPastItsLimitFailsWithATimeout) {
  Bench b;
  b.clear_takes = 5s;
  b.run(zelvor::worker::pump(b.inbox, b.out, b.send(), 1.0, b.clear(), fast()), [&]() -> Task<> {
    b.inbox.handle_line(R"({"cmd": "clear"})");
    co_return;
  });
  EXPECT_EQ(b.failure_text(), "TimeoutError: ");
}

TEST(Pump, AClearWithoutALimitRunsToItsEnd) {
  // The Android restore: its own calls carry limits, the pump adds none.
  Bench b;
  // More than three times the 300 ms that fast() allows a clear, so with the limit left on this
  // test would end in a TimeoutError. The 0 ms below switches that limit off.
  b.clear_takes = 1s;
  PumpLimits limits = fast();
  limits.clear = 0ms;
  bool stopped_after_clear = false;
  b.run(zelvor::worker::pump(b.inbox, b.out, b.send(), 1.0, b.clear(), limits), [&]() -> Task<> {
    b.inbox.handle_line(R"({"cmd": "clear"})");
    // The clear is recorded when it starts, so this loop ends while the clear is still sleeping.
    // Stop and end of input then arrive in the middle of it and must not cut it short.
    for (int i = 0; i < 200 && b.count("clear") == 0; ++i) co_await b.sleep(10ms);
    stopped_after_clear = b.count("clear") == 1;
    b.inbox.handle_line(R"({"cmd": "stop"})");
    b.inbox.end_input();
  });
  EXPECT_TRUE(stopped_after_clear);
  EXPECT_EQ(b.failure_text(), "");
  EXPECT_EQ(b.count("clear"), 1u);
}

struct HoldCase {
  std::string name;
  // True for a phone that holds its position without further sends. Then only a stop command
  // brings a clear; end of input, a failed send and a hanging send leave the position in place.
  // When false, each of the four endings clears.
  bool keeps_by_itself;
  std::string ending;  // "stop", "eof", "send fails", "send hangs"
  size_t clears;       // clears run after the pump ended
  std::string failure;
};

void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

class Hold : public testing::TestWithParam<HoldCase> {};

TEST_P(Hold, RestoresOnlyWhenItShould) {
  const auto& c = GetParam();
  Bench b;
  b.send_fails = c.ending == "send fails";
  if (c.ending == "send hangs") b.send_takes = 5s;
  b.run(zelvor::worker::hold(b.inbox, b.out, b.send(), b.clear(), 4, c.keeps_by_itself, fast()),
        [&]() -> Task<> {
          b.set(1, 2);
          // The fake records a send before it fails or hangs, so this also returns in the failure
          // cases. Those need no further input, because hold ends by itself.
          co_await b.until([&] { return !b.ops.empty(); });
          if (c.ending == "stop") {
            b.inbox.handle_line(R"({"cmd": "stop"})");
            b.inbox.end_input();
          } else if (c.ending == "eof") {
            b.inbox.end_input();
          }
        });
  EXPECT_EQ(b.count("clear"), c.clears);
  EXPECT_EQ(b.failure_text(), c.failure);
  if (c.clears) {
    // The restoring clear has to come after the last send, or the phone would be left at the sent
    // position.
    EXPECT_EQ(b.ops.back(), "clear");
  }
}

// The last argument names each case after its name field, so the names must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Rules, Hold,
    testing::Values(HoldCase{"StopRestores", false, "stop", 1, ""},
                    HoldCase{"StopRestoresAPhoneThatKeepsItsPosition", true, "stop", 1, ""},
                    HoldCase{"EndOfInputRestores", false, "eof", 1, ""},
                    HoldCase{"EndOfInputLeavesAKeptPosition", true, "eof", 0, ""},
                    HoldCase{"FailureRestoresThenGoesOn", false, "send fails", 1, "RuntimeError: phone gone"},
                    HoldCase{"FailureLeavesAKeptPosition", true, "send fails", 0, "RuntimeError: phone gone"},
                    HoldCase{"TimeoutRestoresThenGoesOn", false, "send hangs", 1, "TimeoutError: "},
                    HoldCase{"TimeoutLeavesAKeptPosition", true, "send hangs", 0, "TimeoutError: "}),
    [](const auto& info) { return info.param.name; });

TEST(HoldFailures, TheClearAfterAFailureIsBestEffortWithItsOwnLimit) {
  for (bool clear_hangs : {false, true}) {
    Bench b;
    b.send_fails = true;
    // Two ways for the restoring clear to go wrong: it throws, or it takes 5 s. Both times the
    // failure reported is that of the send, not that of the clear.
    b.clear_fails = !clear_hangs;
    if (clear_hangs) b.clear_takes = 5s;
    auto t0 = std::chrono::steady_clock::now();
    b.run(zelvor::worker::hold(b.inbox, b.out, b.send(), b.clear(), 4, false, fast()), [&]() -> Task<> {
      b.set(1, 2);
      co_return;
    });
    EXPECT_EQ(b.failure_text(), "RuntimeError: phone gone");
    EXPECT_EQ(b.count("clear"), 1u);
    // The hanging clear is cut by failed_clear, 200 ms in fast(), so the whole run stays well
    // below the 5 s the fake would take.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  }
}

TEST(HoldFailures, AFailingClearAfterANormalEndIsTheFailure) {
  Bench b;
  b.clear_fails = true;
  b.run(zelvor::worker::hold(b.inbox, b.out, b.send(), b.clear(), 4, false, fast()), [&]() -> Task<> {
    // No position was ever sent, yet hold still runs the clear when the input ends. As there is no
    // earlier failure to report, the clear's own failure comes through.
    b.inbox.end_input();
    co_return;
  });
  EXPECT_EQ(b.failure_text(), "RuntimeError: clear failed");
}

TEST(OffLoop, RunsOffTheLoopThreadAndCarriesFailuresBack) {
  asio::io_context loop;
  std::thread::id loop_thread = std::this_thread::get_id(), work_thread;
  std::string failure;
  asio::co_spawn(
      loop,
      [&]() -> Task<> {
        std::function<void()> ok = [&] { work_thread = std::this_thread::get_id(); };
        co_await zelvor::worker::run_off_loop(std::move(ok));
        std::function<void()> bad = [] { throw zelvor::runtime_error("no phone"); };
        // The exception is thrown on the other thread and must arrive at the co_await with its
        // type and message. It is caught here because the detached completion would drop it.
        try {
          co_await zelvor::worker::run_off_loop(std::move(bad));
        } catch (const zelvor::Error& e) {
          failure = e.message();
        }
      },
      asio::detached);
  loop.run_for(10s);
  // A default-constructed id belongs to no thread, so this check proves that the function ran at
  // all before the next one compares threads.
  EXPECT_TRUE(work_thread != std::thread::id());
  EXPECT_TRUE(work_thread != loop_thread);
  EXPECT_EQ(failure, "no phone");
}

TEST(OffLoop, ALimitAbandonsTheWaitButNotTheWork) {
  auto loop = std::make_shared<asio::io_context>();
  // Shared with the work, which captures it by value: the work is still running after the
  // coroutine and its frame have ended.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::string failure;
  asio::co_spawn(
      *loop,
      [&]() -> Task<> {
        std::function<void()> slow = [done] {
          std::this_thread::sleep_for(300ms);
          done->store(true);
        };
        try {
          co_await zelvor::worker::with_limit(zelvor::worker::run_off_loop(std::move(slow)), 50ms);
        } catch (const zelvor::Error& e) {
          failure = zelvor::kind_text(e.kind());
        }
      },
      asio::detached);
  loop->run_for(10s);
  EXPECT_EQ(failure, "TimeoutError");
  // The work finishes on its own and posts its completion to the loop, which must live until that has
  // run: the completion is the only handler left, and the guard keeps the wait from ending before it came.
  loop->restart();
  auto guard = asio::make_work_guard(*loop);
  // Returns the number of handlers run: 1 when the completion arrives, 0 when the 10 s pass
  // without it. The work stores done before it returns, so done must be true by then.
  EXPECT_EQ(loop->run_one_for(10s), 1u);
  EXPECT_TRUE(done->load());
  guard.reset();
}

// A loop may be destroyed as soon as its last call off the loop has returned: nothing of that call (its
// timer on this loop) may be left on the pool thread by then.
TEST(OffLoop, TheLoopMayGoRightAfterTheLastCallReturned) {
  // Whether the pool thread lets go of the loop in time is a matter of thread timing, so a single
  // round proves little; each of the 300 rounds gets a fresh loop.
  for (int round = 0; round < 300; ++round) {
    auto loop = std::make_unique<asio::io_context>();
    bool returned = false;
    asio::co_spawn(
        *loop,
        [&]() -> Task<> {
          co_await zelvor::worker::run_off_loop([] {});
          returned = true;
        },
        asio::detached);
    loop->run_for(10s);
    ASSERT_TRUE(returned) << "round " << round;
    // Destroys the loop the moment the call has returned. Anything the pool thread still did with
    // it would touch freed memory.
    loop.reset();
  }
}

}  // namespace
