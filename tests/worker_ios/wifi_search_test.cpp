// Real `zelvor --worker ios UDID wifi` processes that find a fake iPhone on iOS 16 by themselves: through
// a scan of a loopback "network" (an injected adapter table on 127.x), and through Bonjour answers from a
// responder on loopback. Nothing leaves this machine: the worker runs in the loopback laboratory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/fakes/lib/fake_bonjour.h"
#include "tests/fakes/lib/files.h"
#include "tests/fakes/lib/ios_fake_http.h"
#include "tests/fakes/lib/ios_fake_rig.h"
#include "tests/worker/worker_process.h"
#include "ios/rpair/remote_record.h"
#include "wifi/address_cache.h"

using namespace std::chrono_literals;
using namespace zelvor;
using fakes::FakeIosRig;
using fakes::LocationCommand;
using zelvor::testing::Event;
using zelvor::testing::WorkerProcess;
using zelvor::testing::write_file;

namespace {

// A loopback /29 of this test process's own, so that parallel tests never share the lockdown port.
std::string lab_prefix(int salt) {
  int pid = static_cast<int>(::getpid());
  return "127." + std::to_string(100 + (pid + salt) % 100) + "." + std::to_string((pid / 100) % 250) + ".";
}

struct Lab {
  explicit Lab(const std::string& name, int salt) : rig(name), net(lab_prefix(salt)) {
    fakes::cache_developer_image(rig.dir() + "/home", "16.7");
    // The phone is not known to Apple's service (the fake usbmuxd lists nothing), but this PC holds its
    // pair record.
    phone = std::make_shared<fakes::FakePhone>(fakes::ios16_phone());
    rig.options().store.save(phone->spec().udid, phone->make_trusted_record(rig.usbmuxd().buid),
                             std::nullopt);
  }

  std::unique_ptr<WorkerProcess> start(std::map<std::string, std::string> extra = {}) {
    auto env = rig.child_environment();
    env["ZELVOR_TEST_IOS_KEEPALIVE"] = "60";
    env["ZELVOR_TEST_WIFI_LISTEN"] = "0.5";
    env["ZELVOR_TEST_NETWORK"] = adapters_file();
    for (auto& [k, v] : extra) env[k] = v;
    return std::make_unique<WorkerProcess>(std::vector<std::string>{"ios", phone->spec().udid, "wifi"}, env,
                                           std::vector<std::string>{"ZELVOR_DDI_ADDRESS"});
  }

  // One "Wi-Fi" adapter with the PC at .1 of the lab's /29.
  std::string adapters_file() {
    std::string path = rig.dir() + "/adapters.json";
    write_file(path, R"([{"name": "lab0", "nice_name": "Wi-Fi", "index": 1, "ips": [{"ip": ")" + net +
                         R"(1", "network_prefix": 29}, {"ip": "fe80::1", "network_prefix": 64}]}])");
    return path;
  }

  std::filesystem::path cache() const {
    return std::filesystem::path(rig.dir()) / "home/.brimsel/wifi_hosts.json";
  }

  FakeIosRig rig;
  std::string net;
  std::shared_ptr<fakes::FakePhone> phone;
};

}  // namespace

TEST(IosWifiSearch, FindsAnIos16PhoneByScanningTheNetworkAndRemembersIt) {
  Lab lab("worker_wifi_scan", 0);
  const std::string host = lab.net + "4";
  lab.phone->listen_wifi(host, ios::lockdown::LOCKDOWN_PORT);
  auto w = lab.start();
  ASSERT_TRUE(w->wait_event("ready", 60s)) << ::testing::PrintToString(w->lines());
  EXPECT_EQ(w->statuses(),
            (std::vector<std::string>{"Apple service did not see the phone on Wi-Fi (DeviceNotFoundError), "
                                      "searching the network",
                                      "Listening for the phone on Wi-Fi...",
                                      "Searching your network for the phone..."}));
  EXPECT_TRUE(lab.phone->image_mounted());  // mounted through the search's lockdown client
  w->set(47.3769, 8.5417);
  auto got = lab.phone->wait_locations(1, 60s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (LocationCommand{false, "47.3769", "8.5417"}));
  w->send_json({{"cmd", "stop"}});
  ASSERT_TRUE(w->wait_event("cleared", 60s)) << ::testing::PrintToString(w->lines());
  EXPECT_EQ(w->wait_exit(), 0);
  EXPECT_EQ(wifi::remembered(lab.cache(), lab.phone->spec().udid + ":sync"), host);

  // The next worker goes straight to the remembered address.
  auto again = lab.start();
  ASSERT_TRUE(again->wait_event("ready", 60s)) << ::testing::PrintToString(again->lines());
  EXPECT_EQ(again->statuses(),
            (std::vector<std::string>{"Apple service did not see the phone on Wi-Fi (DeviceNotFoundError), "
                                      "searching the network",
                                      "Trying the last known address..."}));
  again->send_json({{"cmd", "stop"}});
  ASSERT_TRUE(again->wait_event("cleared", 60s));
}

TEST(IosWifiSearch, FindsAnIos16PhoneThroughItsSyncAnnouncement) {
  Lab lab("worker_wifi_bonjour", 37);
  const std::string host = lab.net + "6";
  lab.phone->listen_wifi(host, ios::lockdown::LOCKDOWN_PORT);
  fakes::FakeService sync;
  sync.service = ios::discovery::MOBDEV2_SERVICE;
  sync.instance = lab.phone->spec().wifi_address + "@fe80::a6c3:f0ff:fe11:2233";
  sync.host = "Test-iPhone.local.";
  sync.port = ios::lockdown::LOCKDOWN_PORT;
  sync.ips = {host};
  fakes::LoopbackResponder responder({sync});
  auto w = lab.start({{"ZELVOR_TEST_BONJOUR", responder.address()}, {"ZELVOR_TEST_NETWORK", ""}});
  ASSERT_TRUE(w->wait_event("ready", 60s)) << ::testing::PrintToString(w->lines());
  EXPECT_EQ(w->statuses().back(), "Listening for the phone on Wi-Fi...");
  EXPECT_GE(responder.queries(), 1);
  w->send_json({{"cmd", "stop"}});
  ASSERT_TRUE(w->wait_event("cleared", 60s));
  EXPECT_EQ(wifi::remembered(lab.cache(), lab.phone->spec().udid + ":sync"), host);
}

TEST(IosWifiSearch, NoPhoneAnywhereEndsWithTheSearchSentence) {
  Lab lab("worker_wifi_nothing", 71);
  auto w = lab.start();
  ASSERT_TRUE(w->wait_event("error", 60s)) << ::testing::PrintToString(w->lines());
  EXPECT_EQ(w->events().back(),
            (Event{"error",
                   "RuntimeError: Could not reach the phone. Bonjour heard 0 address(es); 0 device(s) on " +
                       lab.net +
                       "0/29 had the phone service port open and none accepted this phone's "
                       "pairing. Unlock the phone, keep the screen on, same Wi-Fi as this PC."}));
  EXPECT_EQ(w->wait_exit(), 0);
}

namespace {

// A Wi-Fi pair record for `udid` in the worker's data folder, with or without the phone's altIRK.
void store_remote_record(const FakeIosRig& rig, const std::string& udid, bool with_alt_irk) {
  ios::rpair::RemotePairRecordStore store;
  store.folder = std::filesystem::path(rig.dir()) / "home/.brimsel/lockdown";
  ios::rpair::RemotePairRecord record;
  record.host_identifier = "8E1F2A3B-0000-4000-8000-000000000001";
  record.host_public_key = ios::io::Bytes(32, 3);
  record.host_private_key = ios::io::Bytes(32, 4);
  record.peer_identifier = udid;
  if (with_alt_irk) record.peer_alt_irk = ios::io::Bytes(16, 5);
  store.save(udid, record);
}

std::unique_ptr<WorkerProcess> start_wifi(const FakeIosRig& rig, const std::string& udid) {
  auto env = rig.child_environment();
  // An upper bound for Apple's service to open a phone that answers, generous for a loaded machine.
  env["ZELVOR_TEST_IOS_NETWORK_LIMIT"] = "30";
  return std::make_unique<WorkerProcess>(std::vector<std::string>{"ios", udid, "wifi"}, env);
}

}  // namespace

TEST(IosWifiTunnelRoad, APairedPhoneGoesStraightToTheTunnelSearch) {
  FakeIosRig rig("worker_wifi_paired");
  const std::string udid = fakes::ios17_4_phone().udid;
  store_remote_record(rig, udid, true);
  auto w = start_wifi(rig, udid);
  ASSERT_TRUE(w->wait_event("error", 60s)) << ::testing::PrintToString(w->lines());
  // No lockdown through Apple's service, no version read: the search runs and says what it found.
  EXPECT_EQ(w->statuses(), (std::vector<std::string>{"Listening for the phone on Wi-Fi...",
                                                     "Searching your network for the phone..."}));
  EXPECT_EQ(
      w->events().back(),
      (Event{"error",
             "RuntimeError: Could not reach the phone. Bonjour heard 0 announcement(s); 0 device(s) on "
             "no private network had the Wi-Fi pairing port open and none accepted this pairing. Unlock "
             "the phone, keep the screen on, same Wi-Fi as this PC; if it still fails, plug it in and "
             "press Set up Wi-Fi (iPhone) again."}));
}

TEST(IosWifiTunnelRoad, PairingsThatCannotFindThePhoneAreRefusedWithoutStatus) {
  // A record without the altIRK.
  FakeIosRig rig("worker_wifi_old_pairing");
  const std::string udid = fakes::ios17_4_phone().udid;
  store_remote_record(rig, udid, false);
  auto w = start_wifi(rig, udid);
  ASSERT_TRUE(w->wait_event("error", 60s)) << ::testing::PrintToString(w->lines());
  EXPECT_EQ(w->events(),
            (std::vector<Event>{{"error",
                                 "RuntimeError: No usable Wi-Fi pairing for this phone (the saved "
                                 "one is old). Plug it in and press Set up Wi-Fi (iPhone)."}}));
  // A phone on 17.4 that Apple's service reaches over the network, without any Wi-Fi pair record.
  FakeIosRig seen("worker_wifi_seen_17_4");
  auto phone = seen.add_phone(fakes::ios17_4_phone(), true, "Network");
  auto w2 = start_wifi(seen, phone->spec().udid);
  ASSERT_TRUE(w2->wait_event("error", 60s)) << ::testing::PrintToString(w2->lines());
  EXPECT_EQ(w2->events(),
            (std::vector<Event>{{"error",
                                 "RuntimeError: No usable Wi-Fi pairing for this phone. Plug it "
                                 "in and press Set up Wi-Fi (iPhone)."}}));
}
