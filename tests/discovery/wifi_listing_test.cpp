// The Wi-Fi listing's Bonjour stages over canned announcements (fake phones answer lockdown on loopback),
// and a device scan that lists a paired phone heard on the pairing service as seen.
#include <gtest/gtest.h>

#include "app/discovery/ios_listing.h"
#include "app/discovery/scan.h"
#include "app/scan_action.h"
#include "core/store.h"
#include "platform/error.h"
#include "platform/host.h"
#include "tests/fakes/lib/fake_bonjour.h"
#include "tests/fakes/lib/files.h"
#include "tests/fakes/lib/ios_fake_net.h"
#include "tests/fakes/lib/ios_fake_rig.h"

using namespace std::chrono_literals;
using namespace zelvor;
using namespace zelvor::discovery;
using fakes::FakeIosRig;
using fakes::FakeService;
using ios::io::Bytes;
using zelvor::testing::TempFolder;

namespace {

// The listing's options with canned Bonjour: every opening of the transport plays `packets`.
struct Listing {
  explicit Listing(FakeIosRig& rig) {
    o.lockdown = rig.options();
    o.wifi_limit = 20s;  // long enough for a loaded machine; no phone here stays silent
    o.mobdev2_listen = 300ms;
    o.pairing_listen = 300ms;
    o.log_once = [this](const std::string& t) { logged.push_back(t); };
    o.bonjour = [this] {
      ++opened;
      auto t = std::make_unique<fakes::ScriptedTransport>();
      for (const auto& p : packets) t->queue(p);
      return t;
    };
    o.remote_records = [this] { return records; };
  }
  ListingOptions o;
  std::vector<Bytes> packets;
  std::vector<wifi::RemotePairRecord> records;
  std::vector<std::string> logged;
  int opened = 0;
};

FakeService sync_of(const fakes::PhoneSpec& spec, std::uint16_t port, const std::string& mac = "") {
  FakeService s;
  s.service = ios::discovery::MOBDEV2_SERVICE;
  s.instance = (mac.empty() ? spec.wifi_address : mac) + "@fe80::a6c3:f0ff:fe11:2233";
  s.host = spec.device_name + ".local.";
  s.port = port;
  s.ips = {"127.0.0.1"};
  return s;
}

FakeService pairing_of(const std::string& instance, const Bytes& irk) {
  FakeService s;
  s.instance = instance;
  s.host = instance + ".local.";
  s.ips = {"127.0.0.1"};
  s.txt = fakes::remotepairing_txt(irk, "7C1D9A52-" + instance);
  return s;
}

}  // namespace

TEST(IosWifiDevices, SyncAnnouncementsOfPairedPhonesAnswerLockdown) {
  FakeIosRig rig("scan_wifi_mobdev2");
  auto paired = fakes::ios16_phone();
  auto stranger = fakes::ios15_phone();
  stranger.wifi_address = "a4:c3:f0:99:99:99";
  auto phone = std::make_shared<fakes::FakePhone>(paired);
  auto other = std::make_shared<fakes::FakePhone>(stranger);
  rig.options().store.save(paired.udid, phone->make_trusted_record(rig.usbmuxd().buid), std::nullopt);
  Listing l(rig);
  l.packets = {fakes::announcement_packet({sync_of(stranger, other->listen_wifi())}),
               fakes::announcement_packet({sync_of(paired, phone->listen_wifi())})};
  Records list = ios_wifi_devices(l.o);
  ASSERT_EQ(list.size(), 1u) << devices_json(list).dump();
  EXPECT_EQ(list[0].id, paired.udid);
  EXPECT_EQ(list[0].name, paired.device_name);
  EXPECT_EQ(list[0].version, paired.product_version);
  EXPECT_EQ(list[0].note, NOTE_FOUND_ON_WIFI);
  EXPECT_TRUE(l.logged.empty()) << ::testing::PrintToString(l.logged);
  // The phone without a record on this PC was never asked.
  EXPECT_TRUE(other->lockdown_requests().empty());

  // A phone found by an earlier stage is not listed again.
  Records already = {make_record("ios", paired.udid, "wifi", "x", "?", NOTE_FOUND_ON_WIFI)};
  wifi_stage_mobdev2(already, l.o);
  EXPECT_EQ(already.size(), 1u);
}

TEST(IosWifiDevices, ASyncAnnouncementOnAnotherPortIsStillDialedOnLockdownsPort) {
  // The phone's lockdown listens on 62078 while its sync service is announced on another port (nothing
  // listens there). Each test process takes a loopback address of its own for port 62078.
  FakeIosRig rig("scan_wifi_mobdev2_port");
  auto spec = fakes::ios16_phone();
  auto phone = std::make_shared<fakes::FakePhone>(spec);
  rig.options().store.save(spec.udid, phone->make_trusted_record(rig.usbmuxd().buid), std::nullopt);
  std::string address;
  const int pid = static_cast<int>(platform::process_id());
  for (int i = 0; i < 40 && address.empty(); ++i) {
    std::string candidate = "127.2" + std::to_string(10 + (pid + i) % 40) + "." +
                            std::to_string((pid / 40) % 250) + "." + std::to_string(2 + i);
    try {
      phone->listen_wifi(candidate, ios::lockdown::LOCKDOWN_PORT);
      address = candidate;
    } catch (const Error&) {
      // Taken by another run: the next address.
    }
  }
  ASSERT_FALSE(address.empty());
  FakeService sync = sync_of(spec, fakes::Listener::tcp().port());  // a port that refuses
  sync.ips = {address};
  Listing l(rig);
  l.packets = {fakes::announcement_packet({sync})};
  Records list = ios_wifi_devices(l.o);
  ASSERT_EQ(list.size(), 1u) << devices_json(list).dump() << ::testing::PrintToString(l.logged);
  EXPECT_EQ(list[0].id, spec.udid);
  EXPECT_EQ(list[0].note, NOTE_FOUND_ON_WIFI);
}

TEST(IosWifiDevices, PairedPhonesHeardOnThePairingService) {
  FakeIosRig rig("scan_wifi_remotepairing");
  Listing l(rig);
  Bytes key(16, 0x21), other(16, 0x42);
  l.records = {{"00008110-001C35E40E38801E", "/r/a.plist", key},
               {"00008120-0099887766554433", "/r/b.plist", std::nullopt}};
  // With only an old record there is nothing to listen for.
  l.records.erase(l.records.begin());
  Records none = ios_wifi_devices(l.o);
  EXPECT_TRUE(none.empty());
  int openings_without_usable_record = l.opened;
  l.records.insert(l.records.begin(), {"00008110-001C35E40E38801E", "/r/a.plist", key});
  l.packets = {fakes::announcement_packet({pairing_of("Someone", other)}),
               fakes::announcement_packet({pairing_of("Phone", key)})};
  Records list = ios_wifi_devices(l.o);
  EXPECT_EQ(l.opened - openings_without_usable_record, 2);  // stage 2 and stage 3 listened
  EXPECT_EQ(openings_without_usable_record, 1);             // stage 2 only
  ASSERT_EQ(list.size(), 1u) << devices_json(list).dump();
  EXPECT_EQ(list[0].id, "00008110-001C35E40E38801E");
  EXPECT_EQ(list[0].name, "iPhone");
  EXPECT_EQ(list[0].version, "17+");
  EXPECT_EQ(list[0].note, NOTE_FOUND_ON_WIFI);
}

TEST(Scan, APairedPhoneHeardOnWifiIsListedAsSeen) {
  FakeIosRig rig("scan_paired_seen");
  Listing l(rig);
  const std::string udid = "00008110-001C35E40E38801E";
  Bytes key(16, 0x33);
  l.records = {{udid, "/r/a.plist", key}};
  l.packets = {fakes::announcement_packet({pairing_of("Phone", key)})};
  TempFolder dir;
  Store store(dir / "data.json");
  {
    std::lock_guard lock(store.lock);
    store.data["devices"] = {{udid, {{"name", "Frida"}, {"version", "17.5.1"}}}};
  }
  ScanSources s;
  s.usb = [] { return Records{}; };
  s.wifi = [&] { return ios_wifi_devices(l.o); };
  s.paired = [&] { return remote_paired(l.o.remote_records, [](const std::string&) {}); };
  s.android = [] { return std::string("List of devices attached\n"); };
  s.log_once = [](const std::string&) {};
  s.publish = [](const Records&) {};
  auto list = Scanner(store, s).scan();
  ASSERT_EQ(list.size(), 1u) << devices_json(list).dump();
  EXPECT_EQ(list[0].key, "ios|" + udid + "|wifi");
  EXPECT_EQ(list[0].online, true);
  EXPECT_EQ(list[0].name, "Frida");
  EXPECT_EQ(list[0].version, "17.5.1");
  EXPECT_EQ(list[0].note, NOTE_FOUND_ON_WIFI);
  // Not heard: the same phone is offered as paired, not online.
  l.packets.clear();
  list = Scanner(store, s).scan();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].note, NOTE_PAIRED);
  EXPECT_FALSE(list[0].online.has_value());
}
