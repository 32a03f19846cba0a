#include <gmock/gmock.h>

#include "platform/error.h"
#include "tests/links/helpers.h"

using namespace links_test;
using testing::ElementsAre;
using zelvor::links::LinkTable;

namespace {

struct Table {
  TempDir dir;
  FakeEngine engine;
  std::unique_ptr<LinkTable> table;
  explicit Table(std::chrono::milliseconds close_wait = 15s) {
    auto launch = fake_launch(dir.path);
    launch.close_wait = close_wait;
    table = std::make_unique<LinkTable>(launch);
    table->set_engine(engine.access());
  }
  ~Table() { table.reset(); }
  std::vector<std::string> log(const std::string& device) { return log_of(dir.path, device); }
  bool connected(const std::string& key) {
    return wait_until([&] {
      auto l = find_link(*table, key);
      return l && l->state() == LinkState::connected;
    });
  }
};

std::string refusal(LinkTable& t, const std::vector<std::string>& keys) {
  try {
    t.connect(keys);
  } catch (const zelvor::Error& e) {
    return std::string(kind_text(e.kind())) + ": " + e.what();
  }
  return "";
}

}  // namespace

TEST(SetCommand, ShortestRoundTripNumbersInKeyOrder) {
  EXPECT_EQ(zelvor::links::set_command({48.8566, 2.3522}),
            R"({"cmd": "set", "lat": 48.8566, "lon": 2.3522})");
  EXPECT_EQ(zelvor::links::set_command({-0.1, 180}), R"({"cmd": "set", "lat": -0.1, "lon": 180})");
  EXPECT_EQ(zelvor::links::set_command({1e-7, -33.123456789012344}),
            R"({"cmd": "set", "lat": 1e-07, "lon": -33.123456789012344})");
}

TEST(Connect, RefusalsLeaveTheTableUnchanged) {
  Table t;
  t.table->set_found(records({"android|ok-a|usb", "android|ok-a|wifi", "android|ok-b|usb"}));
  t.table->connect(std::vector<std::string>{"android|ok-b|usb"});
  ASSERT_TRUE(t.connected("android|ok-b|usb"));
  auto before = t.table->links();
  struct Case {
    std::vector<std::string> keys;
    std::string error;
  } cases[] = {
      {{}, "RuntimeError: Tick at least one phone."},
      {{"android|ok-z|usb", "ios|x|usb"}, "RuntimeError: Tick at least one phone."},
      {{"android|ok-a|usb", "android|ok-a|wifi"},
       "RuntimeError: Choose USB or Wi-Fi for each phone, not both."},
      {{"android|ok-a|usb", "android|ok-a|usb"},
       "RuntimeError: Choose USB or Wi-Fi for each phone, not both."},
      {{"android|ok-b|usb", "android|ok-a|usb", "android|ok-b|usb"},
       "RuntimeError: Choose USB or Wi-Fi for each phone, not both."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(*t.table, c.keys), c.error) << testing::PrintToString(c.keys);
    EXPECT_EQ(*t.table->links(), *before);
  }
  EXPECT_EQ(count_prefix(t.log("ok-a"), "start"), 0);
  EXPECT_EQ(t.log("ok-b").size(), 1u);  // never stopped
}

TEST(Connect, NoScanYetRefuses) {
  Table t;
  EXPECT_EQ(refusal(*t.table, {"android|ok-a|usb"}), "RuntimeError: Tick at least one phone.");
  EXPECT_TRUE(t.table->links()->empty());
}

TEST(Connect, KeepsConnectedLinkReplacesOthersAndLeavesOtherPhonesAlone) {
  Table t;
  t.table->set_found(
      records({"android|ok-a|usb", "android|ok-a|wifi", "android|ok-b|usb", "android|err-c|usb"}));
  t.table->connect(std::vector<std::string>{"android|ok-a|usb", "android|unknown|usb", "android|ok-b|usb"});
  EXPECT_THAT(keys_of(*t.table), ElementsAre("android|ok-a|usb", "android|ok-b|usb"));
  ASSERT_TRUE(t.connected("android|ok-a|usb"));
  ASSERT_TRUE(t.connected("android|ok-b|usb"));
  auto a = find_link(*t.table, "android|ok-a|usb");
  auto b = find_link(*t.table, "android|ok-b|usb");

  // The key of a connected link: the same link and worker stay.
  t.table->connect(std::vector<std::string>{"android|ok-a|usb"});
  EXPECT_EQ(find_link(*t.table, "android|ok-a|usb"), a);
  EXPECT_EQ(count_prefix(t.log("ok-a"), "start"), 1);

  // A failed link gets a fresh one.
  t.table->connect(std::vector<std::string>{"android|err-c|usb"});
  auto c = find_link(*t.table, "android|err-c|usb");
  ASSERT_TRUE(wait_until([&] { return c->state() == LinkState::failed; }));
  t.table->connect(std::vector<std::string>{"android|err-c|usb"});
  auto c2 = find_link(*t.table, "android|err-c|usb");
  EXPECT_NE(c2, c);
  EXPECT_TRUE(wait_until([&] { return count_prefix(t.log("err-c"), "start") == 2; }));
  EXPECT_THAT(keys_of(*t.table), ElementsAre("android|ok-a|usb", "android|ok-b|usb", "android|err-c|usb"));

  // The Wi-Fi key of a phone linked by USB: the USB link is removed and closed first; it goes to the end.
  t.table->connect(std::vector<std::string>{"android|ok-a|wifi"});
  EXPECT_EQ(a->state(), LinkState::reset);
  EXPECT_TRUE(a->exited());
  // The USB worker read its stop before the Wi-Fi worker of the same phone started.
  ASSERT_TRUE(wait_until([&] { return count_prefix(t.log("ok-a"), "start android wifi") == 1; }));
  auto log = t.log("ok-a");
  auto stop = std::find(log.begin(), log.end(), R"({"cmd":"stop"})");
  auto wifi =
      std::find_if(log.begin(), log.end(), [](auto& l) { return l.rfind("start android wifi", 0) == 0; });
  EXPECT_TRUE(stop != log.end() && stop < wifi);
  EXPECT_THAT(keys_of(*t.table), ElementsAre("android|ok-b|usb", "android|err-c|usb", "android|ok-a|wifi"));
  EXPECT_EQ(find_link(*t.table, "android|ok-b|usb"), b);
  EXPECT_EQ(b->state(), LinkState::connected);
  EXPECT_EQ(t.log("ok-b").size(), 1u);
}

TEST(Connect, WorkerThatCannotStartStopsAtThatKey) {
  TempDir dir;
  auto launch = fake_launch(dir.path);
  launch.program = dir.path / "missing-worker";
  LinkTable table(launch);
  table.set_found(records({"android|a|usb"}));
  EXPECT_THROW(table.connect(std::vector<std::string>{"android|a|usb"}), zelvor::Error);
  EXPECT_TRUE(table.links()->empty());
}

TEST(Broadcast, SendsOnlyToConnectedLinks) {
  Table t;
  t.table->set_found(records({"android|ok-a|usb", "android|err-b|usb", "android|ok-c|wifi"}));
  t.table->connect(std::vector<std::string>{"android|ok-a|usb", "android|err-b|usb", "android|ok-c|wifi"});
  ASSERT_TRUE(t.connected("android|ok-a|usb"));
  ASSERT_TRUE(t.connected("android|ok-c|wifi"));
  ASSERT_TRUE(
      wait_until([&] { return find_link(*t.table, "android|err-b|usb")->state() == LinkState::failed; }));
  t.table->broadcast({10.5, -20.25});
  t.table->broadcast({11, 12});
  for (std::string device : {"ok-a", "ok-c"}) {
    ASSERT_TRUE(wait_until([&] { return t.log(device).size() == 3; })) << device;
    EXPECT_THAT(t.log(device), ElementsAre(testing::StartsWith("start android"),
                                           R"({"cmd": "set", "lat": 10.5, "lon": -20.25})",
                                           R"({"cmd": "set", "lat": 11, "lon": 12})"));
  }
  EXPECT_EQ(t.log("err-b").size(), 1u);
}

TEST(Broadcast, AWorkerThatStopsReadingGetsTheNewestPositionAndNotEveryOneInBetween) {
  Table t;
  t.table->set_found(records({"android|stall-a|usb"}));
  t.table->connect(std::vector<std::string>{"android|stall-a|usb"});
  ASSERT_TRUE(t.connected("android|stall-a|usb"));
  // Some 18 MB: far more than a pipe holds (then the writer blocks with what it took and the rest waits in
  // the link) and than the link keeps of positions for a worker that does not read (up to 1 MiB waiting
  // and as much being written).
  constexpr int SENT = 400000;
  for (int i = 1; i <= SENT; ++i) t.table->broadcast({static_cast<double>(i), 1});
  { std::ofstream(t.dir.path / "stall-a.go"); }
  ASSERT_TRUE(wait_until(
      [&] {
        auto log = t.log("stall-a");
        return !log.empty() && log.back() == zelvor::links::set_command({SENT, 1});
      },
      60s))
      << t.log("stall-a").size() << " lines read";
  // What the pipe and the link held, then the newest: in the order sent, and far fewer than were sent.
  auto log = t.log("stall-a");
  int sets = count_prefix(log, R"({"cmd": "set")");
  EXPECT_LT(sets, SENT / 4);
  double last = 0;
  for (std::size_t i = 1; i < log.size(); ++i) {
    double lat = nlohmann::json::parse(log[i])["lat"].get<double>();
    EXPECT_GT(lat, last) << i;
    last = lat;
  }
}

TEST(OnReady, ReadyLinkGetsTheEnginePositionAtOnce) {
  Table t;
  t.engine.set({45.5, 7.25});
  t.table->set_found(records({"android|ok-a|usb"}));
  t.table->connect(std::vector<std::string>{"android|ok-a|usb"});
  ASSERT_TRUE(wait_until([&] { return t.log("ok-a").size() == 2; }));
  EXPECT_EQ(t.log("ok-a")[1], R"({"cmd": "set", "lat": 45.5, "lon": 7.25})");
}

TEST(ResetAll, EmptyTableStillClearsTheEngine) {
  Table t;
  t.engine.set({1, 2});
  EXPECT_EQ(t.table->reset_all(), zelvor::links::NOTHING_TO_RESTORE);
  EXPECT_EQ(t.engine.clear_count(), 1);
  EXPECT_FALSE(t.table->engine_position());
  EXPECT_EQ(t.table->restore_keep_links(), zelvor::links::NOTHING_TO_RESTORE);
  EXPECT_TRUE(t.table->links()->empty());
}

TEST(ResetAll, ConfirmedResetsEmptyTheTable) {
  Table t;
  t.engine.set({1, 2});
  t.table->set_found(records({"android|ok-a|usb", "android|ok-b|wifi", "android|err-c|usb"}));
  t.table->connect(std::vector<std::string>{"android|ok-a|usb", "android|ok-b|wifi", "android|err-c|usb"});
  ASSERT_TRUE(t.connected("android|ok-a|usb"));
  ASSERT_TRUE(t.connected("android|ok-b|wifi"));
  EXPECT_EQ(t.table->reset_all(), zelvor::links::RESET_DONE);  // a never-connected failed link counts as done
  EXPECT_TRUE(t.table->links()->empty());
  EXPECT_TRUE(t.table->unconfirmed().empty());
  EXPECT_FALSE(t.table->engine_position());
  EXPECT_EQ(t.log("ok-a").back(), R"({"cmd":"stop"})");
}

TEST(ResetAll, StoppedWorkerHoldsUpNoOtherPhone) {
  // The first worker does not read while positions flow: its pipe fills, yet the second phone gets every
  // position, and on the reset its stop while the stalled worker is still waited for.
  Table t(10s);
  std::vector<std::string> keys{"android|stall-x|usb", "android|ok-live|usb"};
  t.table->set_found(records(keys));
  t.table->connect(keys);
  ASSERT_TRUE(t.connected(keys[0]));
  ASSERT_TRUE(t.connected(keys[1]));
  auto stalled = find_link(*t.table, keys[0]);
  const int count = 4000;  // some 160 KB of lines, more than a pipe holds
  for (int i = 1; i <= count; ++i) t.table->broadcast({i / 1000.0, 2});
  auto last = zelvor::links::set_command({count / 1000.0, 2});
  EXPECT_TRUE(wait_until([&] {
    auto log = t.log("ok-live");
    return !log.empty() && log.back() == last;
  })) << "last line: "
      << t.log("ok-live").back();
  EXPECT_EQ(count_prefix(t.log("ok-live"), last.substr(0, last.find(','))), count);

  std::string said;
  std::thread reset([&] { said = t.table->reset_all(); });
  EXPECT_TRUE(wait_until([&] { return t.log("ok-live").back() == R"({"cmd":"stop"})"; }));
  EXPECT_FALSE(stalled->exited());  // the live phone did not wait for the stalled one's close
  reset.join();
  EXPECT_EQ(said, zelvor::links::RESET_UNCONFIRMED);
  EXPECT_EQ(t.table->unconfirmed(), std::set<std::string>{"stall-x"});
}

TEST(ResetAll, KilledAndDroppedWorkersAreUnconfirmedAndFinishedWhenReadyAgain) {
  Table t(500ms);
  t.table->set_found(
      records({"android|hang-a|usb", "android|crash-b|usb", "android|ok-c|usb", "android|ok-d|usb"}));
  t.table->connect(std::vector<std::string>{"android|hang-a|usb", "android|crash-b|usb", "android|ok-c|usb"});
  ASSERT_TRUE(t.connected("android|hang-a|usb"));
  ASSERT_TRUE(t.connected("android|crash-b|usb"));
  ASSERT_TRUE(t.connected("android|ok-c|usb"));
  // crash-b drops on its first position and waits for a restart.
  find_link(*t.table, "android|crash-b|usb")->send_line(zelvor::links::set_command({1, 1}));
  ASSERT_TRUE(wait_until(
      [&] { return find_link(*t.table, "android|crash-b|usb")->state() == LinkState::reconnecting; }));

  EXPECT_EQ(t.table->reset_all(), zelvor::links::RESET_UNCONFIRMED);
  EXPECT_TRUE(t.table->links()->empty());
  EXPECT_EQ(t.table->unconfirmed(), (std::set<std::string>{"hang-a", "crash-b"}));

  // Ready again (by the other link kind) with no position: clear and no set; the mark is gone.
  t.table->set_found(records({"android|crash-b|wifi"}));
  t.table->connect(std::vector<std::string>{"android|crash-b|wifi"});
  ASSERT_TRUE(wait_until([&] { return t.log("crash-b").back() == R"({"cmd": "clear"})"; }));
  EXPECT_EQ(count_prefix(t.log("crash-b"), R"({"cmd": "set")"), 1);  // only the one before the reset
  EXPECT_EQ(t.table->unconfirmed(), (std::set<std::string>{"hang-a"}));

  // Ready again while a position is set: set, and no clear.
  t.engine.set({3, 4});
  t.table->set_found(records({"android|hang-a|wifi"}));
  t.table->connect(std::vector<std::string>{"android|hang-a|wifi"});
  ASSERT_TRUE(wait_until([&] { return t.log("hang-a").back() == R"({"cmd": "set", "lat": 3, "lon": 4})"; }));
  EXPECT_EQ(count_prefix(t.log("hang-a"), R"({"cmd": "clear"})"), 0);
  EXPECT_TRUE(t.table->unconfirmed().empty());
}

TEST(RestoreKeepLinks, RelinksTheSameKeysInOrder) {
  Table t;
  t.engine.set({1, 2});
  t.table->set_found(records({"android|ok-b|wifi", "android|ok-a|usb"}));
  t.table->connect(std::vector<std::string>{"android|ok-b|wifi", "android|ok-a|usb"});
  ASSERT_TRUE(t.connected("android|ok-b|wifi"));
  ASSERT_TRUE(t.connected("android|ok-a|usb"));
  auto old_b = find_link(*t.table, "android|ok-b|wifi");
  EXPECT_EQ(t.table->restore_keep_links(), zelvor::links::RESET_DONE);
  EXPECT_EQ(t.engine.clear_count(), 1);
  EXPECT_THAT(keys_of(*t.table), ElementsAre("android|ok-b|wifi", "android|ok-a|usb"));
  auto new_b = find_link(*t.table, "android|ok-b|wifi");
  EXPECT_NE(new_b, old_b);
  EXPECT_FALSE(new_b->resume() && !new_b->was_connected());
  EXPECT_EQ(old_b->state(), LinkState::reset);
  ASSERT_TRUE(t.connected("android|ok-b|wifi"));
  ASSERT_TRUE(t.connected("android|ok-a|usb"));
  EXPECT_EQ(count_prefix(t.log("ok-a"), "start"), 2);
  // The engine was cleared, so the fresh links get no position.
  EXPECT_EQ(count_prefix(t.log("ok-a"), R"({"cmd": "set")"), 1);
}

TEST(RestoreKeepLinks, OneUnconfirmedPhoneAndAPhoneStillAway) {
  Table t(500ms);
  t.table->set_found(records({"android|hang-a|usb", "android|ok-b|usb"}));
  t.table->connect(std::vector<std::string>{"android|hang-a|usb", "android|ok-b|usb"});
  ASSERT_TRUE(t.connected("android|hang-a|usb"));
  ASSERT_TRUE(t.connected("android|ok-b|usb"));
  { std::ofstream(t.dir.path / "ok-b.down"); }  // ok-b's phone goes away before the Restore relinks it
  EXPECT_EQ(t.table->restore_keep_links(), zelvor::links::RESET_UNCONFIRMED);
  // (The mark may already be gone: the fresh link can be ready at once. The clear below proves it.)
  EXPECT_THAT(keys_of(*t.table), ElementsAre("android|hang-a|usb", "android|ok-b|usb"));
  // The phone still away ends "failed" on its fresh link and is not retried.
  auto b = find_link(*t.table, "android|ok-b|usb");
  ASSERT_TRUE(wait_until([&] { return b->wait_reader(0ms); }));
  EXPECT_EQ(b->state_and_message(),
            (std::pair<LinkState, std::string>{LinkState::failed, "The connection stopped."}));
  t.table->retry_dropped(zelvor::platform::wall_clock() + 100);
  EXPECT_EQ(find_link(*t.table, "android|ok-b|usb"), b);
  // hang-a becomes ready on its fresh link with no position: it gets clear to finish its reset.
  ASSERT_TRUE(wait_until([&] { return t.log("hang-a").back() == R"({"cmd": "clear"})"; }));
  EXPECT_TRUE(t.table->unconfirmed().empty());
}
