// Links to real `zelvor --worker android SERIAL usb` processes, with the fake adb answering for the phones
// and the real movement engine feeding the fan-out.
#include <gmock/gmock.h>

#include "core/mover.h"
#include "core/store.h"
#include "tests/fakes/lib/fake_adb.h"
#include "tests/fakes/lib/loop_thread.h"
#include "tests/links/helpers.h"
#include "tests/fakes/lib/os.h"

using namespace links_test;
using nlohmann::json;
using zelvor::fakes::FakeAdb;
using zelvor::links::LinkTable;

namespace {

std::string set_call(const std::string& serial, const std::string& text) {
  return "-s " + serial + " shell cmd location providers set-test-provider-location gps --location " + text +
         " --accuracy 5";
}

// One application's worth of links: a table that starts the real worker, a store and an engine whose
// send callback is the table's fan-out.
struct App {
  TempDir dir;
  FakeAdb adb;
  std::unique_ptr<LinkTable> table;
  std::unique_ptr<zelvor::Store> store;
  std::unique_ptr<zelvor::Mover> mover;

  explicit App(std::chrono::milliseconds close_wait = 15s) {
    zelvor::links::LinkLaunch launch;
    launch.program = ZELVOR_EXE;
    launch.extra_env = adb.env();
    launch.extra_env["ZELVOR_TEST_ADB_LIMIT"] = "20";
    launch.adb = [] { return std::optional<std::string>(FakeAdb::program()); };
    launch.close_wait = close_wait;
    table = std::make_unique<LinkTable>(launch);
    store = std::make_unique<zelvor::Store>(dir.path / "data.json");
    mover = std::make_unique<zelvor::Mover>(*table, *store);
    table->set_engine(zelvor::links::engine_of(*mover));
  }
  ~App() { table.reset(); }

  std::shared_ptr<zelvor::links::Link> link(const std::string& key) { return find_link(*table, key); }
  // Waits as long as the workers keep calling adb (their set-up is a series of calls).
  bool state_is(const std::string& key, LinkState state) {
    return adb.wait_while_called(
        [&] {
          auto l = link(key);
          return l && l->state() == state;
        },
        20s);
  }
  size_t count(const std::string& call) {
    auto calls = adb.joined_calls();
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
  }
};

}  // namespace

TEST(WorkerLinks, ConnectTeleportAndRestore) {
  App app;
  app.table->set_found(records({"android|SER1|usb", "android|SER2|usb"}));
  app.table->connect(std::vector<std::string>{"android|SER1|usb", "android|SER2|usb"});
  EXPECT_THAT(app.link("android|SER1|usb")->state(),
              testing::AnyOf(LinkState::connecting, LinkState::connected));
  ASSERT_TRUE(app.state_is("android|SER1|usb", LinkState::connected));
  ASSERT_TRUE(app.state_is("android|SER2|usb", LinkState::connected));

  app.mover->teleport(zelvor::Point{48.8584, 2.2945});
  for (std::string serial : {"SER1", "SER2"})
    EXPECT_TRUE(app.adb.wait_while_called([&] {
      return app.count(set_call(serial, "48.8584000,2.2945000")) >= 1;
    })) << serial;

  auto old = app.link("android|SER1|usb");
  EXPECT_EQ(app.table->restore_keep_links(), zelvor::links::RESET_DONE);
  EXPECT_EQ(old->state(), LinkState::reset);
  EXPECT_FALSE(app.mover->position());
  EXPECT_THAT(keys_of(*app.table), testing::ElementsAre("android|SER1|usb", "android|SER2|usb"));
  EXPECT_NE(app.link("android|SER1|usb"), old);
  ASSERT_TRUE(app.state_is("android|SER1|usb", LinkState::connected));
  ASSERT_TRUE(app.state_is("android|SER2|usb", LinkState::connected));
  EXPECT_EQ(app.table->reset_all(), zelvor::links::RESET_DONE);
  EXPECT_TRUE(app.table->links()->empty());
}

TEST(WorkerLinks, WorkerErrorFailsTheLinkWithItsMessage) {
  App app;
  app.adb.script(
      json::array({{{"match", "-s SER9 "}, {"stderr", "error: device 'SER9' not found\n"}, {"exit", 1}}}));
  app.table->set_found(records({"android|SER9|usb"}));
  app.table->connect(std::vector<std::string>{"android|SER9|usb"});
  auto link = app.link("android|SER9|usb");
  ASSERT_TRUE(wait_until([&] { return link->wait_reader(0ms); }));
  EXPECT_EQ(
      link->state_and_message(),
      (std::pair<LinkState, std::string>{LinkState::failed, "RuntimeError: error: device 'SER9' not found"}));
}

TEST(WorkerLinks, KilledWorkerReconnectsWithBackOffAndGetsTheCurrentPosition) {
  App app;
  app.table->set_found(records({"android|SER1|usb"}));
  app.table->connect(std::vector<std::string>{"android|SER1|usb"});
  const std::string key = "android|SER1|usb";
  ASSERT_TRUE(app.state_is(key, LinkState::connected));
  app.mover->teleport(zelvor::Point{10, 20});
  ASSERT_TRUE(
      app.adb.wait_while_called([&] { return app.count(set_call("SER1", "10.0000000,20.0000000")) >= 1; }));

  auto first = app.link(key);
  ASSERT_TRUE(zelvor::testing::kill_process(first->pid()));
  ASSERT_TRUE(wait_until([&] { return first->wait_reader(0ms); }));
  EXPECT_EQ(first->state_and_message(),
            (std::pair<LinkState, std::string>{LinkState::reconnecting, "The connection stopped."}));
  // The position moves while the phone is away: no connected link gets it now, so only the ready handling
  // of the restarted worker can deliver it.
  app.mover->teleport(zelvor::Point{30, 40});
  const auto moved = set_call("SER1", "30.0000000,40.0000000");
  EXPECT_EQ(app.count(moved), 0u);

  zelvor::links::SuperviseHooks hooks;
  hooks.keep_pc_awake = [](bool) {};
  hooks.pause = 50ms;
  zelvor::testing::LoopThread loop(
      [&](const zelvor::platform::StopSignal& stop) { zelvor::links::supervise(*app.table, hooks, stop); });
  ASSERT_TRUE(wait_until([&] { return app.link(key) != first; }));
  auto second = app.link(key);
  EXPECT_GE(zelvor::platform::wall_clock() - first->ended(), 1.0);  // the back-off after a drop
  ASSERT_TRUE(app.state_is(key, LinkState::connected));
  EXPECT_EQ(app.link(key), second);
  EXPECT_EQ(second->tries(), 0);
  EXPECT_TRUE(app.adb.wait_while_called([&] { return app.count(moved) >= 1; }));
  loop.request_stop();
}

TEST(WorkerLinks, RestoreWithOneUnconfirmedPhoneFinishesItWhenReadyAgain) {
  App app(1s);
  // SER2's first removal never answers: its worker is still restoring when the close wait ends.
  app.adb.script(json::array({{{"match", "-s SER2 shell cmd location providers remove-test-provider"},
                               {"times", 1},
                               {"hang", true}}}));
  app.table->set_found(records({"android|SER1|usb", "android|SER2|usb"}));
  app.table->connect(std::vector<std::string>{"android|SER1|usb", "android|SER2|usb"});
  ASSERT_TRUE(app.state_is("android|SER1|usb", LinkState::connected));
  ASSERT_TRUE(app.state_is("android|SER2|usb", LinkState::connected));
  app.mover->teleport(zelvor::Point{1, 2});

  EXPECT_EQ(app.table->restore_keep_links(), zelvor::links::RESET_UNCONFIRMED);
  // (The mark may already be gone: the fresh link can be ready at once. The clear below proves it.)
  EXPECT_THAT(keys_of(*app.table), testing::ElementsAre("android|SER1|usb", "android|SER2|usb"));
  // The fresh SER2 link is ready with nothing simulated: it gets clear, which its worker answers by
  // removing its test providers (the first removal was the one that hung).
  ASSERT_TRUE(app.state_is("android|SER2|usb", LinkState::connected));
  const std::string removal = "-s SER2 shell cmd location providers remove-test-provider gps";
  EXPECT_TRUE(app.adb.wait_while_called([&] { return app.count(removal) >= 2; }));
  // Once both fresh links are ready no mark is left (on a slow machine SER1's restore can outlast the
  // close wait too; its mark goes when its fresh link is ready, just after the link turns connected).
  EXPECT_TRUE(app.state_is("android|SER1|usb", LinkState::connected));
  EXPECT_TRUE(app.adb.wait_while_called([&] { return app.table->unconfirmed().empty(); }));
}
