// The worker's tunnel road over Wi-Fi, run in this process against a fake iOS 17.4 phone: the tunnel is
// opened by address and the RemotePairing record made over USB (the search that finds the address is not
// part of this), positions reach the phone's instruments, the phone is kept awake, and everything is
// closed in order when the input stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <thread>

#include "ios/rsd/rsd_tunnel.h"
#include "platform/error.h"
#include "tests/fakes/lib/captured_output.h"
#include "tests/fakes/lib/fake_phone_net.h"
#include "tests/fakes/lib/fake_wifi_phone.h"
#include "worker/inbox.h"
#include "worker/keep_awake.h"
#include "worker/runs.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
namespace fakes = zelvor::fakes;
using zelvor::worker::Inbox;
using zelvor::worker::Task;

namespace {

// The opener the Wi-Fi search will hand the road: a tunnel handle opened by address and record, closed
// when the road lets the tunnel go.
zelvor::worker::TunnelOpener by_address(fakes::FakeWifiPhone& phone) {
  return [&phone]() -> std::shared_ptr<zelvor::ios::RsdTunnel> {
    std::shared_ptr<zelvor::ios::rpair::RemotePairingTunnel> handle = phone.handle();
    zelvor::ios::RsdTunnel& rsd = handle->open(30s);
    return std::shared_ptr<zelvor::ios::RsdTunnel>(&rsd,
                                                   [handle](zelvor::ios::RsdTunnel*) { handle->close(); });
  };
}

struct Road {
  fakes::FakeWifiPhone phone;
  asio::io_context loop;
  Inbox inbox{Inbox::NoReader{}};
  fakes::CapturedOutput printed;  // "event message" and plain lines
  std::vector<std::string>& out = printed.lines;
  std::string failure = "not finished";

  Road(const std::string& name, fakes::FakePhoneProcessOptions net = {}) : phone(name, 1, net) {
    EXPECT_EQ(phone.connect_over_usb(), "RemotePairingCompletedError");
  }

  bool saw(const std::string& text, std::chrono::milliseconds limit = 20s) {
    return fakes::wait_for_event(phone.nets[0]->events_path(), text, limit);
  }
  std::vector<std::string> events() { return fakes::read_events(phone.nets[0]->events_path()); }
  // Waits until the phone has logged `text` `count` times (its connection threads log their ends on their
  // own).
  bool saw_times(const std::string& text, std::size_t count, std::chrono::milliseconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto ev = events();
      if (static_cast<std::size_t>(std::count(ev.begin(), ev.end(), text)) >= count) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  // Runs the road with `link` until it ends (at most 90 s); `script` feeds the inbox from another thread.
  void run(const std::string& link, std::function<void()> script) {
    asio::co_spawn(loop, zelvor::worker::run_tunnel_road(link, by_address(phone), inbox, printed),
                   [this](std::exception_ptr e) {
                     failure = e ? zelvor::kind_name(e) + ": " + zelvor::message_of(e) : "";
                   });
    std::thread feeder([&] {
      try {
        script();
      } catch (...) {
      }
      inbox.end_input();
    });
    loop.run_for(90s);
    feeder.join();
  }
  std::size_t index_of(const std::string& line) {
    auto ev = events();
    return static_cast<std::size_t>(std::find(ev.begin(), ev.end(), line) - ev.begin());
  }
};

const std::string ASSERT_PREFIX = "assertion CommandCreateAssertion ";

}  // namespace

TEST(WorkerWifiRoad, PositionsReachThePhoneThroughTheWifiTunnelWhichIsKeptAwakeAndClosedInOrder) {
  Road r("worker_wifi_road");
  r.run("wifi", [&] {
    ASSERT_TRUE(r.saw("dtx channel"));
    r.inbox.handle_line(R"({"cmd": "set", "lat": 48.8584, "lon": 2.2945})");
    EXPECT_TRUE(r.saw("simulate 48.858400 2.294500"));
    // The first renewal asks for every type at once, with our name and five minutes.
    for (const auto& type : zelvor::worker::AWAKE)
      EXPECT_TRUE(r.saw(ASSERT_PREFIX + type + " Zelvor 300.000000"));
    r.inbox.handle_line(R"({"cmd": "set", "lat": -33.8568, "lon": 151.2153})");
    EXPECT_TRUE(r.saw("simulate -33.856800 151.215300"));
    r.inbox.handle_line(R"({"cmd": "stop"})");
  });
  EXPECT_EQ(r.failure, "");
  EXPECT_TRUE(r.saw("tunnel closed"));
  // The restore reached the phone while the instruments channel was open; the three assertion
  // connections ended (which of the phone's threads notices its end first is the phone's business).
  EXPECT_TRUE(r.saw_times("assertion released", 3));
  auto ev = r.events();
  std::size_t last_stop =
      ev.size() - 1 - static_cast<std::size_t>(std::find(ev.rbegin(), ev.rend(), "stop") - ev.rbegin());
  EXPECT_LT(last_stop, r.index_of("dtx closed"));
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "assertion released"), 3) << ::testing::PrintToString(ev);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), "moved 48.858400, 2.294500"), 1);
  EXPECT_EQ(r.out.front(), "ready ");
  // Nothing was refused, so nothing was printed about it.
  for (const auto& line : r.out) EXPECT_EQ(line.find("Keep awake"), std::string::npos) << line;
}

TEST(WorkerWifiRoad, AnAssertionThePhoneRefusesIsPrintedAndTheOthersHold) {
  fakes::FakePhoneProcessOptions net;
  net.refuse_assertion = "PreventSystemSleep";
  Road r("worker_wifi_road_refused", net);
  r.run("wifi", [&] {
    ASSERT_TRUE(r.saw(ASSERT_PREFIX + "PreventSystemSleep"));
    // A stop that comes before the refusal is read cancels the renewal, and with it the report.
    ASSERT_TRUE(r.printed.wait_for("Keep awake refused: PreventSystemSleep RuntimeError", 20s));
    r.inbox.handle_line(R"({"cmd": "stop"})");
  });
  EXPECT_EQ(r.failure, "");
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), "Keep awake refused: PreventSystemSleep RuntimeError"), 1)
      << ::testing::PrintToString(r.out);
  for (const auto& line : r.out) EXPECT_EQ(line.find(zelvor::worker::AWAKE_WARNING), std::string::npos);
}

TEST(WorkerWifiRoad, OverUsbTheSameRoadMakesNoPowerAssertion) {
  Road r("worker_wifi_road_usb_link");
  r.run("usb", [&] {
    ASSERT_TRUE(r.saw("dtx channel"));
    r.inbox.handle_line(R"({"cmd": "set", "lat": 1, "lon": 2})");
    EXPECT_TRUE(r.saw("simulate 1.000000 2.000000"));
    r.inbox.handle_line(R"({"cmd": "stop"})");
  });
  EXPECT_EQ(r.failure, "");
  EXPECT_TRUE(r.saw("tunnel closed"));
  for (const auto& e : r.events()) EXPECT_EQ(e.find("assertion"), std::string::npos) << e;
}
