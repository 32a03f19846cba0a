/*
 * Drives a link against a fake worker process whose behaviour is picked by the device name, and
 * checks the state, message and log that result. Events from the worker are handled by a reader in
 * the background, so the tests wait for a condition before they assert. Commands travel the other
 * way as one line of JSON each, and the worker's log shows what it really read. In these tests the
 * temporary folder is declared ahead of the link, so the link is destroyed first.
 */
#include <gmock/gmock.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "tests/links/helpers.h"
#include "tests/fakes/lib/os.h"

using namespace links_test;
using zelvor::links::Link;
using zelvor::links::LinkLaunch;

namespace {

// A launch without a program is replaced by the standard fake one, so a test passes its own launch
// only to change the adb path, the close wait or the program. Setting resume and tries imitates
// the restart of a link that was connected before.
std::shared_ptr<Link> start(const TempDir& dir, const std::string& device, bool resume = false, int tries = 0,
                            Link::OnReady on_ready = nullptr, LinkLaunch launch = {}) {
  if (launch.program.empty()) launch = fake_launch(dir.path);
  return Link::start("android|" + device + "|usb", "android", device, "usb", std::move(on_ready), resume,
                     tries, launch);
}

// Polls with a zero wait until the reader has finished. After that no further event can change the
// link, so its state and message can be compared without a race.
bool ended(const std::shared_ptr<Link>& link) {
  return wait_until([&] { return link->wait_reader(0ms); });
}

}  // namespace

TEST(LinkKey, SplitsIntoExactlyThreeParts) {
  auto p = zelvor::links::split_key("ios|00008030-001A|wifi");
  EXPECT_EQ(p.platform, "ios");
  EXPECT_EQ(p.device, "00008030-001A");
  EXPECT_EQ(p.link, "wifi");
  // Empty parts are accepted; what counts is the number of separators, so one or three of them are
  // refused below.
  auto empty = zelvor::links::split_key("||");
  EXPECT_EQ(empty.device, "");
  for (std::string bad : {"", "ios", "ios|x", "ios|x|usb|more"}) {
    EXPECT_THROW(zelvor::links::split_key(bad), zelvor::Error) << bad;
  }
}

TEST(LinkText, InvalidUtf8BecomesReplacementCharacter) {
  // A rejected sequence gives one replacement character per byte, not one per sequence: the two
  // overlong bytes give two, the surrogate's three give three. The literals with 0xFF and 0xBD are
  // split because a following b would be read as one more hex digit.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB1", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB1"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC3", "\xEF\xBF\xBD"},                                                  // cut sequence at the end
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong form
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(zelvor::links::utf8_replace(c.in), c.out) << c.in;
}

TEST(Link, ConnectsOnReadyTakesCommandsAndClosesConfirmed) {
  TempDir dir;
  std::atomic<int> readies = 0;
  LinkState state_at_ready = LinkState::failed;
  auto link = start(dir, "ok-1", false, 0, [&](Link& l) {
    // The plain variable is written before the atomic counter goes up, so the test thread that
    // sees the counter at 1 may read it without a race.
    state_at_ready = l.state();
    ++readies;
  });
  EXPECT_EQ(link->key, "android|ok-1|usb");
  ASSERT_TRUE(wait_until([&] { return readies == 1; }));
  EXPECT_EQ(state_at_ready, LinkState::connected);
  EXPECT_EQ(link->state_and_message(), (std::pair<LinkState, std::string>{LinkState::connected, ""}));
  EXPECT_TRUE(link->was_connected());
  EXPECT_TRUE(link->resume());
  EXPECT_EQ(link->tries(), 0);
  // An end time of 0 stands for a worker that has not ended; the check after the close expects a
  // real time.
  EXPECT_EQ(link->ended(), 0.0);

  link->send({{"cmd", "set"}, {"lat", 48.5}, {"lon", 2.25}});
  // "moved" events change nothing.
  ASSERT_TRUE(wait_until([&] { return count_prefix(log_of(dir.path, "ok-1"), "{\"cmd\":\"set\"") == 1; }));
  EXPECT_EQ(link->state_and_message(), (std::pair<LinkState, std::string>{LinkState::connected, ""}));

  EXPECT_TRUE(link->close());
  EXPECT_EQ(link->state(), LinkState::reset);  // the worker said "cleared" before it ended
  EXPECT_TRUE(link->exited());
  EXPECT_GT(link->ended(), 0.0);
  auto log = log_of(dir.path, "ok-1");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "start android usb adb=/opt/tools/adb");
  EXPECT_EQ(log[1], R"({"cmd":"set","lat":48.5,"lon":2.25})");
  EXPECT_EQ(log[2], R"({"cmd":"stop"})");
}

TEST(Link, WorkerEndingsGiveStateAndMessage) {
  // No worker in this table ends as connected, so the resume flag decides the state: a fresh link
  // becomes failed and is given up, a resumed one stays reconnecting and can be tried again.
  struct Case {
    std::string device;
    bool resume;
    LinkState state;
    std::string message;
  } cases[] = {
      {"quiet-1", false, LinkState::failed, "The connection stopped."},
      {"die-1", false, LinkState::failed, "RuntimeError: The phone went away."},
      {"lower-1", false, LinkState::failed, "The connection stopped."},
      {"err-1", false, LinkState::failed, "RuntimeError: Developer Mode is off."},
      {"status-1", false, LinkState::failed, "The connection stopped."},
      {"status-2", true, LinkState::reconnecting, "Looking for the phone..."},
      {"quiet-2", true, LinkState::reconnecting, "Unlock the phone. Trying again..."},
      {"err-2", true, LinkState::reconnecting, "RuntimeError: Developer Mode is off."},
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto link = start(dir, c.device, c.resume, c.resume ? 2 : 0);
    // A resumed link starts "reconnecting" (seen for certain only with a worker that says nothing: the
    // reader may already have handled the others' first lines).
    if (c.resume && c.device.rfind("quiet", 0) == 0) {
      EXPECT_EQ(
          link->state_and_message(),
          (std::pair<LinkState, std::string>{LinkState::reconnecting, "Unlock the phone. Trying again..."}));
    }
    ASSERT_TRUE(ended(link)) << c.device;
    EXPECT_EQ(link->state(), c.state) << c.device;
    EXPECT_EQ(link->message(), c.message) << c.device;
    // A resumed link counts as connected before, even though its own worker never got ready; the
    // try count it was given is not changed by the new failure either.
    EXPECT_EQ(link->was_connected(), c.resume) << c.device;
    EXPECT_EQ(link->tries(), c.resume ? 2 : 0) << c.device;
    EXPECT_TRUE(link->exited());
    EXPECT_GT(link->ended(), 0.0);
  }
}

TEST(Link, ConnectedWorkerThatDiesTurnsReconnectingWithItsLastFailureLine) {
  TempDir dir;
  auto link = start(dir, "crash-1");
  ASSERT_TRUE(wait_until([&] { return link->state() == LinkState::connected; }));
  link->send({{"cmd", "set"}, {"lat", 1}, {"lon", 2}});
  ASSERT_TRUE(ended(link));
  EXPECT_EQ(link->state_and_message(),
            (std::pair<LinkState, std::string>{LinkState::reconnecting, "ValueError: boom"}));
  // A link that had been connected and ended "reconnecting" is not a confirmed close; it returns at once.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(link->close());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST(Link, WorkerKilledFromOutsideWithoutOutputSaysTheConnectionStopped) {
  TempDir dir;
  auto link = start(dir, "ok-k");
  ASSERT_TRUE(wait_until([&] { return link->state() == LinkState::connected; }));
  ASSERT_TRUE(zelvor::testing::kill_process(link->pid()));
  // Two things are decided separately here: having been connected makes the state reconnecting,
  // and the lack of a failure line from the worker brings the general message.
  ASSERT_TRUE(ended(link));
  EXPECT_EQ(link->state_and_message(),
            (std::pair<LinkState, std::string>{LinkState::reconnecting, "The connection stopped."}));
}

TEST(Link, ErrorOnStopOfConnectedLinkIsUnconfirmed) {
  TempDir dir;
  auto link = start(dir, "stopfail-1");
  ASSERT_TRUE(wait_until([&] { return link->state() == LinkState::connected; }));
  // Only the worker's "cleared" confirms a close. An error in answer to the stop leaves it open
  // whether the phone still has the position, so the result is false and the link does not become
  // reset.
  EXPECT_FALSE(link->close());
  EXPECT_EQ(link->state_and_message(),
            (std::pair<LinkState, std::string>{LinkState::reconnecting,
                                               "RuntimeError: The phone did not answer."}));
}

TEST(Link, CloseOfEndedNeverConnectedLinkIsConfirmedAtOnce) {
  TempDir dir;
  auto link = start(dir, "err-3");
  ASSERT_TRUE(ended(link));
  auto t0 = std::chrono::steady_clock::now();
  // This link never got ready, so there is no reset to confirm: close gives true without a wait
  // and leaves the failed state as it is.
  EXPECT_TRUE(link->close());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(link->state(), LinkState::failed);
}

TEST(Link, WorkerThatIgnoresStopIsKilledAfterTheCloseWait) {
  TempDir dir;
  auto launch = fake_launch(dir.path);
  // A short wait keeps the test quick, since this worker uses up all of it before it is killed.
  launch.close_wait = 500ms;
  auto link = start(dir, "hang-1", false, 0, nullptr, launch);
  ASSERT_TRUE(wait_until([&] { return link->state() == LinkState::connected; }));
  EXPECT_FALSE(link->close());
  // When close returns the process must already be gone, even though the worker never answered.
  EXPECT_TRUE(link->exited());
  ASSERT_TRUE(ended(link));
  EXPECT_EQ(log_of(dir.path, "hang-1").back(), R"({"cmd":"stop"})");
}

TEST(Link, SendAfterTheWorkerEndedWritesNothing) {
  TempDir dir;
  auto link = start(dir, "quiet-s");
  ASSERT_TRUE(ended(link));
  // Writing to a process that has ended must be dropped quietly: neither call may throw or bring
  // the test down through a broken pipe.
  link->send({{"cmd", "set"}, {"lat", 1}, {"lon", 2}});
  link->send_line(R"({"cmd": "clear"})");
  EXPECT_EQ(log_of(dir.path, "quiet-s").size(), 1u);  // only its "start" line
}

TEST(Link, MalformedEventLinesAreSkipped) {
  TempDir dir;
  auto link = start(dir, "junk-1");
  ASSERT_TRUE(wait_until([&] { return link->state() == LinkState::connected; }));
  EXPECT_EQ(link->message(), "");
  EXPECT_TRUE(link->close());
}

TEST(Link, StatusSetsOnlyTheMessageAndInvalidBytesAreReplaced) {
  // A worker that reports a status with a stray byte and then waits for a line.
  TempDir dir;
  auto launch = fake_launch(dir.path);
  launch.adb = [] { return std::nullopt; };
  auto link = start(dir, "stray-1", false, 0, nullptr, launch);
  // The status event does not touch the state, so seeing connected together with this message
  // means that the ready event was handled earlier.
  ASSERT_TRUE(wait_until([&] { return link->message() != ""; }));
  EXPECT_EQ(link->state_and_message(),
            (std::pair<LinkState, std::string>{LinkState::connected, "Keep \xEF\xBF\xBD awake"}));
  // It ends on the stop line without "cleared": a connected link that ends so did not confirm the reset.
  EXPECT_FALSE(link->close());
  EXPECT_EQ(link->state_and_message(),
            (std::pair<LinkState, std::string>{LinkState::reconnecting, "The connection stopped."}));
}

TEST(Link, EnvironmentCarriesTheAdbPathOrEmptyText) {
  TempDir dir;
  auto launch = fake_launch(dir.path);
  launch.adb = [] { return std::nullopt; };
  auto link = start(dir, "quiet-e", false, 0, nullptr, launch);
  ASSERT_TRUE(ended(link));
  // Without an adb path the variable is still handed over, with nothing after the equals sign, and
  // the worker starts all the same.
  EXPECT_EQ(log_of(dir.path, "quiet-e").at(0), "start android usb adb=");
}

TEST(Link, WorkerThatCannotStartFailsTheMaker) {
  TempDir dir;
  LinkLaunch launch;
  launch.program = dir.path / "no-such-worker";
  // The failure has to reach the caller as an exception and not as a failed link; the explicit
  // catch is there to compare the error's kind as well as its type.
  try {
    start(dir, "x-1", false, 0, nullptr, launch);
    FAIL() << "started";
  } catch (const zelvor::Error& e) {
    EXPECT_EQ(e.kind(), zelvor::Kind::FileNotFoundError);
  }
}

TEST(Link, LinesArriveWholeAndInOrderBeforeTheStop) {
  TempDir dir;
  auto link = start(dir, "ok-order");
  ASSERT_TRUE(wait_until([&] { return link->state() == LinkState::connected; }));
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&, t] {
      // The latitude carries the sender's number and the longitude its running count, so that the
      // log can be split by sender again below.
      for (int i = 0; i < 100; ++i) link->send_position(zelvor::links::set_command({double(t), double(i)}));
    });
  for (auto& s : senders) s.join();
  EXPECT_TRUE(link->close());
  auto log = log_of(dir.path, "ok-order");
  // One start line, 4 x 100 positions and one stop line make 402. All positions are kept because
  // so few fit into the pipe and the queue; the stalled worker below shows what happens when they
  // do not.
  ASSERT_EQ(log.size(), 402u);
  EXPECT_EQ(log.back(), R"({"cmd":"stop"})");
  std::vector<int> next(4, 0);
  for (size_t i = 1; i + 1 < log.size(); ++i) {
    // Lines from two senders mixed into each other would no longer parse, so this also checks that
    // each line was written whole.
    auto v = nlohmann::json::parse(log[i]);
    int t = v["lat"].get<int>();
    ASSERT_TRUE(t >= 0 && t < 4) << log[i];
    EXPECT_EQ(v["lon"].get<int>(), next[t]++) << log[i];  // each sender's lines in its own order
  }
  EXPECT_TRUE(link->written());
}

TEST(Link, AWorkerThatStopsReadingGetsTheNewestPositionAndEveryOtherCommandInOrder) {
  TempDir dir;
  auto link = start(dir, "stall-q");
  ASSERT_TRUE(wait_until([&] { return link->state() == LinkState::connected; }));
  // Positions spaced unlike set_command: the link knows a position by how it was sent, never by its text.
  auto position = [](int i) { return R"({"cmd":"set","lat":)" + std::to_string(i) + R"(,"lon":1})"; };
  const std::string clear = R"({"cmd":"clear"})";
  // Some 12 MB of positions, far more than a pipe and the link's queue hold, with one other command between.
  constexpr int SENT = 400000, CLEAR_AFTER = SENT / 2;
  // The worker is let go only after this loop, so sending must not block on a full pipe: a send
  // that waited for the reader would hang here for good.
  for (int i = 1; i <= SENT; ++i) {
    link->send_position(position(i));
    if (i == CLEAR_AFTER) link->send_line(clear);
  }
  { std::ofstream(dir.path / "stall-q.go"); }
  ASSERT_TRUE(wait_until(
      [&] {
        auto log = log_of(dir.path, "stall-q");
        return !log.empty() && log.back() == position(SENT);
      },
      60s))
      << log_of(dir.path, "stall-q").size() << " lines read";
  auto log = log_of(dir.path, "stall-q");
  // At least three quarters of the positions must have been replaced by newer ones; a queue that
  // simply grew would deliver all 400000.
  EXPECT_LT(count_prefix(log, R"({"cmd":"set")"), SENT / 4);
  // In the order sent; the newest position before the clear reaches the worker before it.
  int last = 0, clears = 0;
  for (std::size_t i = 1; i < log.size(); ++i) {
    if (log[i] == clear) {
      ++clears;
      // The clear is a boundary for the replacing: position 200000 was the newest when the clear
      // was sent, so it must still arrive, and 200001 may not take its place ahead of the clear.
      EXPECT_EQ(last, CLEAR_AFTER);
      continue;
    }
    int lat = nlohmann::json::parse(log[i])["lat"].get<int>();
    // Positions may be missing but may not repeat or go back, so each must be greater than the one
    // before.
    EXPECT_GT(lat, last) << i;
    EXPECT_EQ(lat > CLEAR_AFTER, clears == 1) << i;
    last = lat;
  }
  EXPECT_EQ(clears, 1);
  EXPECT_TRUE(link->close());
}
