/*
 * Checks the supervision of the link table: a pass restarts dropped links after a growing wait,
 * tells whether the PC must stay awake and asks the server to stop after a long silence. Clock,
 * poll time and side effects are injected, so idle time is set and not waited for. The workers are
 * separate processes, and their logs show how often they were started and what they were told.
 * Some tests run single passes, others the whole loop on its own thread.
 */
#include <gmock/gmock.h>

#include <atomic>
#include <future>

#include "platform/error.h"
#include "tests/links/helpers.h"
#include "tests/fakes/lib/loop_thread.h"
#include "tests/fakes/lib/os.h"

using namespace links_test;
using zelvor::links::LinkTable;
using zelvor::links::SuperviseHooks;

namespace {

// Hooks with a clock and a page-poll time that the test sets, and counters for what the pass did.
struct Hooks {
  // Clock and last poll start out equal, which is a silence of 0 seconds, so a pass asks for no
  // stop until a test moves the poll time back. The values are atomic because the loop tests read
  // them from another thread.
  std::atomic<double> now{1000000.0};
  std::atomic<double> last_poll{1000000.0};
  std::atomic<bool> server_set{true};
  std::atomic<int> shutdowns{0};
  std::mutex mutex;
  std::vector<bool> awake;
  std::vector<std::string> printed;

  // The callbacks capture this object by pointer, so it must outlive the returned hooks and any
  // loop that runs with them.
  SuperviseHooks make(bool auto_quit = true) {
    SuperviseHooks h;
    h.auto_quit = auto_quit;
    h.server_set = [this] { return server_set.load(); };
    h.shutdown_server = [this] { ++shutdowns; };
    h.last_poll = [this] { return last_poll.load(); };
    h.now = [this] { return now.load(); };
    h.keep_pc_awake = [this](bool on) {
      std::lock_guard lock(mutex);
      awake.push_back(on);
    };
    h.print = [this](const std::string& line) {
      std::lock_guard lock(mutex);
      printed.push_back(line);
    };
    h.pause = 20ms;
    return h;
  }
  bool last_awake() {
    std::lock_guard lock(mutex);
    return !awake.empty() && awake.back();
  }
};

// True when a pass asked for the server's stop.
bool quits(LinkTable& table, Hooks& hooks, const SuperviseHooks& h, std::chrono::milliseconds wait) {
  // The count is taken first, so a stop asked for by an earlier pass is not mistaken for one from
  // this pass.
  int before = hooks.shutdowns;
  zelvor::links::supervise_pass(table, h);
  return wait_until([&] { return hooks.shutdowns > before; }, wait);
}

}  // namespace

TEST(IdleQuit, OnlyAfterMoreThan120SilentSecondsWithNothingLinkedOrSimulated) {
  TempDir dir;
  FakeEngine engine;
  LinkTable table(fake_launch(dir.path));
  table.set_engine(engine.access());
  Hooks hooks;
  struct Case {
    std::string what;
    bool auto_quit, server_set;
    double silence;
    bool position, quits;
  } cases[] = {
      {"a page that polls", true, true, 5, false, false},
      {"exactly 120 s", true, true, 120, false, false},
      {"just over 120 s", true, true, 120.001, false, true},
      {"--no-window", false, true, 100000, false, false},
      {"server not yet set", true, false, 100000, false, false},
      {"a position is set", true, true, 100000, true, false},
  };
  for (const auto& c : cases) {
    hooks.server_set = c.server_set;
    // The poll time is set back from the fixed clock: a silence of 120.001 puts it at 999879.999,
    // a difference that a double still holds exactly enough to tell from 120.
    hooks.last_poll = hooks.now - c.silence;
    if (c.position)
      engine.set({1, 2});
    else
      engine.forget();
    auto h = hooks.make(c.auto_quit);
    // Where no stop is expected the wait always runs to its end, so it is kept to 300 ms; where
    // one is expected it returns early and can afford a generous limit.
    EXPECT_EQ(quits(table, hooks, h, c.quits ? 20s : 300ms), c.quits) << c.what;
  }
  // A link in the table, even a failed one, blocks the idle end and keeps the PC awake.
  engine.forget();
  hooks.last_poll = hooks.now - 100000;
  table.set_found(records({"android|err-a|usb"}));
  table.connect(std::vector<std::string>{"android|err-a|usb"});
  auto link = find_link(table, "android|err-a|usb");
  ASSERT_TRUE(wait_until([&] { return link->wait_reader(0ms); }));
  EXPECT_EQ(link->state(), LinkState::failed);
  EXPECT_FALSE(quits(table, hooks, hooks.make(), 300ms));
  EXPECT_TRUE(hooks.last_awake());
  // Each later pass while the conditions hold asks again.
  table.reset_all();
  EXPECT_TRUE(quits(table, hooks, hooks.make(), 20s));
  EXPECT_FALSE(hooks.last_awake());
  EXPECT_TRUE(quits(table, hooks, hooks.make(), 20s));
}

TEST(Supervise, FailingStepIsPrintedAndSkipsTheRestOfThePass) {
  TempDir dir;
  LinkTable table(fake_launch(dir.path));
  Hooks hooks;
  // The silence is long enough for an idle stop, so its absence below shows that the pass ended at
  // the failing step.
  hooks.last_poll = hooks.now - 100000;
  auto h = hooks.make();
  h.keep_pc_awake = [](bool) { throw zelvor::Error(zelvor::Kind::OSError, "no inhibitor"); };
  EXPECT_FALSE(quits(table, hooks, h, 300ms));
  std::lock_guard lock(hooks.mutex);
  // The printed line has the same opening whichever step failed, followed by the error's kind and
  // message.
  EXPECT_THAT(hooks.printed, testing::ElementsAre("Reconnect failed: OSError no inhibitor"));
}

TEST(RetryDropped, BackOffOfOneTwoThenThreeSecondsUntilReadyAgain) {
  TempDir dir;
  FakeEngine engine;
  LinkTable table(fake_launch(dir.path));
  table.set_engine(engine.access());
  table.set_found(records({"android|ok-a|usb", "android|err-b|usb"}));
  table.connect(std::vector<std::string>{"android|ok-a|usb", "android|err-b|usb"});
  const std::string key = "android|ok-a|usb";
  ASSERT_TRUE(wait_until([&] { return find_link(table, key)->state() == LinkState::connected; }));
  auto never = find_link(table, "android|err-b|usb");
  ASSERT_TRUE(wait_until([&] { return never->wait_reader(0ms); }));

  // The phone goes away: its worker is killed and every restart ends at once without a ready.
  { std::ofstream(dir.path / "ok-a.down"); }
  auto link = find_link(table, key);
  ASSERT_TRUE(zelvor::testing::kill_process(link->pid()));
  for (int tries = 0; tries < 4; ++tries) {
    ASSERT_TRUE(wait_until([&] { return link->wait_reader(0ms); })) << tries;
    ASSERT_EQ(link->state(), LinkState::reconnecting) << tries;
    ASSERT_EQ(link->tries(), tries);
    // For tries 0, 1, 2 and 3 this gives 1, 2, 3 and 3 seconds. The time is passed to
    // retry_dropped as an argument, so nothing here really waits that long.
    double wait = std::min(1 + tries, 3);
    table.retry_dropped(link->ended() + wait - 0.05);
    ASSERT_EQ(find_link(table, key), link) << "too early, tries " << tries;
    // The marker must go before the restart that follows, because the worker started there is the
    // one that has to connect.
    if (tries == 3) std::filesystem::remove(dir.path / "ok-a.down");  // the phone is back
    table.retry_dropped(link->ended() + wait);
    auto fresh = find_link(table, key);
    ASSERT_NE(fresh, link) << tries;
    // The last one may be connected already, which sets its count back to 0 (checked below).
    if (tries < 3) {
      EXPECT_EQ(fresh->tries(), tries + 1);
    }
    // The replacement inherits this from the old link; without it, the next quick end would count
    // as failed and the retries would stop.
    EXPECT_TRUE(fresh->was_connected());
    link = fresh;
  }
  EXPECT_THAT(keys_of(table), testing::ElementsAre(key, "android|err-b|usb"));
  // A failed link that never connected is left alone.
  EXPECT_EQ(find_link(table, "android|err-b|usb"), never);
  ASSERT_TRUE(wait_until([&] { return link->state() == LinkState::connected; }));
  EXPECT_EQ(link->tries(), 0);
  // The first start and the four restarts make five; the calls that came 0.05 seconds too early
  // started nothing.
  EXPECT_EQ(count_prefix(log_of(dir.path, "ok-a"), "start"), 5);
}

TEST(Supervise, KilledWorkerIsRestartedAndBroughtUpToDate) {
  TempDir dir;
  FakeEngine engine;
  engine.set({52.5, 13.25});
  LinkTable table(fake_launch(dir.path));
  table.set_engine(engine.access());
  table.set_found(records({"android|ok-a|usb"}));
  table.connect(std::vector<std::string>{"android|ok-a|usb"});
  auto first = find_link(table, "android|ok-a|usb");
  ASSERT_TRUE(wait_until([&] { return first->state() == LinkState::connected; }));
  // The position sent on ready has reached the first worker before it is killed.
  auto set_line = R"({"cmd": "set", "lat": 52.5, "lon": 13.25})";
  // The text is matched exactly, spaces included. The same log serves every worker of this device,
  // so the count goes on across a restart.
  ASSERT_TRUE(wait_until([&] { return count_prefix(log_of(dir.path, "ok-a"), set_line) == 1; }));

  Hooks hooks;
  auto h = hooks.make(false);
  // The wait before a restart is measured from the link's end time, which is real time, so the
  // fixed clock would not do. Idle stops are switched off above, as the fixed poll time would look
  // like a very long silence.
  h.now = zelvor::platform::wall_clock;
  // The loop uses the table and the hooks by reference and is declared after them, so it is
  // destroyed before they are.
  zelvor::testing::LoopThread loop(
      [&](const zelvor::platform::StopSignal& stop) { zelvor::links::supervise(table, h, stop); });
  ASSERT_TRUE(wait_until([&] { return hooks.last_awake(); }));

  ASSERT_TRUE(zelvor::testing::kill_process(first->pid()));
  ASSERT_TRUE(wait_until([&] { return find_link(table, "android|ok-a|usb") != first; }));
  EXPECT_EQ(first->state(), LinkState::reconnecting);
  auto second = find_link(table, "android|ok-a|usb");
  // Not before a second has passed since the old worker ended.
  EXPECT_GE(zelvor::platform::wall_clock() - first->ended(), 1.0);
  ASSERT_TRUE(wait_until([&] { return second->state() == LinkState::connected; }));
  EXPECT_EQ(second->tries(), 0);
  // The second worker is told the position without a new command from the test: the engine still
  // holds it, and it is sent again on ready.
  ASSERT_TRUE(wait_until([&] { return count_prefix(log_of(dir.path, "ok-a"), set_line) == 2; }))
      << testing::PrintToString(log_of(dir.path, "ok-a"));
  loop.request_stop();
}

TEST(Supervise, StopEndsThePauseAtOnce) {
  TempDir dir;
  LinkTable table(fake_launch(dir.path));
  Hooks hooks;
  auto h = hooks.make(false);
  // An hour is far beyond the 20 seconds allowed below, so only the stop request can end the pause
  // in time.
  h.pause = std::chrono::hours(1);
  zelvor::testing::LoopThread loop(
      [&](const zelvor::platform::StopSignal& stop) { zelvor::links::supervise(table, h, stop); });
  // The first pass has run; the pause follows.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(hooks.mutex);
    return !hooks.awake.empty();
  }));
  // The hook is called during the pass, so the request may come shortly before the pause begins;
  // it has to end the loop in that case too.
  loop.request_stop();
  EXPECT_TRUE(loop.ended_within(20s));
}
