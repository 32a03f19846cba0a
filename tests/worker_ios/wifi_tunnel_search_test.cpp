// Real `zelvor --worker ios UDID wifi` processes that find a fake iPhone on iOS 17.4 by themselves: its
// pairing announcement comes from a Bonjour responder on loopback and points at the phone's pairing port
// on 127.0.0.1, where the worker opens the Wi-Fi tunnel with the record made over USB.
#include <gtest/gtest.h>

#include "tests/fakes/lib/fake_bonjour.h"
#include "tests/fakes/lib/fake_phone_net.h"
#include "tests/fakes/lib/fake_wifi_phone.h"
#include "tests/worker/worker_process.h"
#include "wifi/address_cache.h"

using namespace std::chrono_literals;
using namespace zelvor;
using zelvor::testing::Event;
using zelvor::testing::WorkerProcess;

namespace {

struct Found {
  explicit Found(const std::string& name) : phone(name) {
    EXPECT_EQ(phone.connect_over_usb(), "RemotePairingCompletedError");  // the record is on the PC now
  }

  fakes::FakeService pairing_announcement(std::uint16_t port) const {
    fakes::FakeService s;
    s.instance = "Test iPhone";
    s.host = "Test-iPhone.local.";
    s.port = port;
    s.ips = {"127.0.0.1"};
    s.txt = fakes::remotepairing_txt(phone.pairing.spec().alt_irk, "9D3E1B7A-2C4F-4A6B-8E0D-1F2A3B4C5D6E");
    return s;
  }

  std::unique_ptr<WorkerProcess> start(const std::string& bonjour) {
    auto env = phone.rig.child_environment();
    env["ZELVOR_TEST_IOS_KEEPALIVE"] = "60";
    env["ZELVOR_TEST_BONJOUR"] = bonjour;
    env["ZELVOR_TEST_WIFI_LISTEN"] = "1";
    return std::make_unique<WorkerProcess>(std::vector<std::string>{"ios", phone.udid(), "wifi"}, env);
  }

  bool saw(const std::string& text) { return fakes::wait_for_event(phone.nets[0]->events_path(), text, 30s); }
  std::filesystem::path cache() const { return phone.rig.dir() + "/home/.brimsel/wifi_hosts.json"; }

  fakes::FakeWifiPhone phone;
};

}  // namespace

TEST(IosWifiTunnelSearch, FindsAnIos17_4PhoneThroughItsPairingAnnouncement) {
  Found f("worker_wifi_tunnel_found");
  // Another phone's announcement first: heard, not matched, never contacted.
  auto stranger = f.pairing_announcement(9);
  stranger.instance = "Someone else";
  stranger.txt = fakes::remotepairing_txt(ios::io::Bytes(16, 0x77), "0A0B0C0D-1111-2222-3333-444455556666");
  fakes::LoopbackResponder responder({stranger, f.pairing_announcement(f.phone.pairing.wifi_port())});
  auto w = f.start(responder.address());
  ASSERT_TRUE(w->wait_event("ready", 60s)) << ::testing::PrintToString(w->lines());
  EXPECT_EQ(w->statuses(), (std::vector<std::string>{"Listening for the phone on Wi-Fi..."}));
  w->set(48.8584, 2.2945);
  EXPECT_TRUE(f.saw("simulate 48.858400 2.294500"));
  w->send_json({{"cmd", "stop"}});
  ASSERT_TRUE(w->wait_event("cleared", 60s)) << ::testing::PrintToString(w->lines());
  EXPECT_EQ(w->wait_exit(), 0);
  EXPECT_TRUE(f.saw("tunnel closed"));
  EXPECT_EQ(wifi::remembered(f.cache(), f.phone.udid()), "127.0.0.1");
}

TEST(IosWifiTunnelSearch, ARememberedAddressThatFailsIsForgottenAndTheSearchGoesOn) {
  Found f("worker_wifi_tunnel_forget");
  // The phone was last at an address where nothing answers now (on the pairing port, 49152).
  wifi::remember(f.cache(), f.phone.udid(), "127.0.0.3");
  fakes::LoopbackResponder responder({f.pairing_announcement(f.phone.pairing.wifi_port())});
  auto w = f.start(responder.address());
  ASSERT_TRUE(w->wait_event("ready", 60s)) << ::testing::PrintToString(w->lines());
  EXPECT_EQ(w->statuses(), (std::vector<std::string>{"Trying the last known address...",
                                                     "Listening for the phone on Wi-Fi..."}));
  w->send_json({{"cmd", "stop"}});
  ASSERT_TRUE(w->wait_event("cleared", 60s));
  EXPECT_EQ(wifi::remembered(f.cache(), f.phone.udid()), "127.0.0.1");
}

TEST(IosWifiTunnelSearch, APhoneThatIsNotHeardEndsWithTheSentence) {
  Found f("worker_wifi_tunnel_silent");
  auto w = f.start("");
  ASSERT_TRUE(w->wait_event("error", 60s)) << ::testing::PrintToString(w->lines());
  EXPECT_EQ(
      w->events().back().message,
      "RuntimeError: Could not reach the phone. Bonjour heard 0 announcement(s); 0 device(s) on no private "
      "network had the Wi-Fi pairing port open and none accepted this pairing. Unlock the phone, keep the "
      "screen on, same Wi-Fi as this PC; if it still fails, plug it in and press Set up Wi-Fi (iPhone) "
      "again.");
  EXPECT_FALSE(std::filesystem::exists(f.cache()));
}
