// The iPhone listings against the fake usbmuxd and fake phones that speak lockdown on loopback.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/discovery/ios_listing.h"
#include "app/scan_action.h"
#include "platform/json_text.h"
#include "core/store.h"
#include "platform/error.h"
#include "tests/fakes/lib/files.h"
#include "tests/fakes/lib/ios_fake_rig.h"
#include "tests/fakes/lib/os.h"

using namespace zelvor;
using namespace zelvor::discovery;
using zelvor::fakes::FakeIosRig;
using zelvor::testing::TempFolder;

namespace {

// The limits are upper bounds for phones that answer, generous for a loaded machine (sanitizers, parallel
// tests); a test with a phone that never answers passes shorter ones, which that phone waits out.
ListingOptions options_for(const FakeIosRig& rig, std::vector<std::string>* logged,
                           std::chrono::milliseconds usb_limit = std::chrono::seconds(30),
                           std::chrono::milliseconds wifi_limit = std::chrono::seconds(30)) {
  ListingOptions o;
  o.lockdown = rig.options();
  o.usb_limit = usb_limit;
  o.wifi_limit = wifi_limit;
  // Keeps each call, repeats included. The lambda holds the caller's pointer, so the vector must
  // outlive the options.
  o.log_once = [logged](const std::string& t) { logged->push_back(t); };
  return o;
}

}  // namespace

TEST(IosUsbDevices, VersionsDeveloperModeAndALockedPhone) {
  FakeIosRig rig("scan_usb");
  auto ios15 = fakes::ios15_phone();
  auto off = fakes::ios16_developer_mode_off_phone();
  off.device_name = "Dev Off";
  off.product_type = "iPhone15,3";
  auto locked = fakes::locked_phone();
  auto on_wifi = fakes::ios16_phone();
  rig.add_phone(ios15);
  // Attached over the network, so the USB listing has to leave it out: four phones are added and
  // three come back.
  rig.add_phone(on_wifi, true, "Network");
  rig.add_phone(off);
  rig.add_phone(locked);
  std::vector<std::string> logged;
  // The locked phone does not answer, so this test waits out the 15 s; that is where the
  // TimeoutError in its note comes from.
  Records list = ios_usb_devices(options_for(rig, &logged, std::chrono::seconds(15)));
  ASSERT_EQ(list.size(), 3u) << devices_json(list).dump();

  EXPECT_EQ(list[0].id, ios15.udid);
  EXPECT_EQ(list[0].platform, "ios");
  EXPECT_EQ(list[0].link, "usb");
  EXPECT_EQ(list[0].name, ios15.device_name);
  EXPECT_EQ(list[0].version, ios15.product_version);
  EXPECT_EQ(list[0].model, ios15.product_type);
  // Developer Mode came with iOS 16, so an iOS 15 phone gets no note about it.
  EXPECT_EQ(list[0].note, "");
  EXPECT_FALSE(list[0].devmode_off);

  EXPECT_EQ(list[1].id, off.udid);
  EXPECT_EQ(list[1].name, "Dev Off");
  EXPECT_EQ(list[1].model, "iPhone15,3");
  EXPECT_EQ(list[1].version, off.product_version);
  EXPECT_EQ(list[1].note, NOTE_DEVMODE_OFF);
  EXPECT_EQ(list[1].devmode_off, true);

  EXPECT_EQ(list[2].id, locked.udid);
  // Nothing could be read from this phone, so name and version fall back to fixed texts and model
  // stays unset; the note carries the kind of the error.
  EXPECT_EQ(list[2].name, "iPhone");
  EXPECT_EQ(list[2].version, "?");
  EXPECT_EQ(list[2].note, "Unlock and tap Trust (TimeoutError)");
  EXPECT_FALSE(list[2].model.has_value());
  EXPECT_FALSE(list[2].devmode_off);
}

TEST(IosUsbDevices, DeveloperModeOnGivesAnEmptyNote) {
  FakeIosRig rig("scan_usb_on");
  auto on = fakes::ios16_phone();
  rig.add_phone(on);
  std::vector<std::string> logged;
  Records list = ios_usb_devices(options_for(rig, &logged));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].note, "");
  EXPECT_FALSE(list[0].devmode_off);
}

TEST(IosUsbDevices, AZeroByteInAPhonesAnswerIsRefusedAndTheScanGoesOn) {
  FakeIosRig rig("scan_usb_zero");
  auto broken = fakes::ios16_phone();
  broken.udid = "00008110-0000000000000BAD";
  // The zero byte follows the complete, correct service name. Code that stopped reading at the
  // zero would take the answer as valid.
  broken.query_type = std::string("com.apple.mobile.lockdown") + fakes::ZERO_BYTE + "x";
  auto fine = fakes::ios15_phone();
  rig.add_phone(broken);
  rig.add_phone(fine);
  std::vector<std::string> logged;
  Records list = ios_usb_devices(options_for(rig, &logged));
  ASSERT_EQ(list.size(), 2u) << devices_json(list).dump();
  EXPECT_EQ(list[0].id, broken.udid);
  EXPECT_EQ(list[0].version, "?");
  EXPECT_EQ(list[0].note, "Unlock and tap Trust (ValueError)");
  EXPECT_EQ(list[1].id, fine.udid);
  EXPECT_EQ(list[1].version, fine.product_version);
  EXPECT_EQ(list[1].note, "");
}

TEST(IosWifiDevices, NetworkDevicesOfAppleServiceOnceEach) {
  FakeIosRig rig("scan_wifi");
  auto usb = fakes::ios15_phone();
  auto net = fakes::ios16_phone();
  auto strange = fakes::ios17_2_phone();
  rig.add_phone(usb);
  rig.add_phone(net, true, "Network");
  strange.unresponsive = true;  // takes the connection and never answers
  rig.add_phone(strange, true, "Network");
  std::vector<std::string> logged;
  // The order is USB limit, then Wi-Fi limit. The silent phone uses up the 8 s in each of the two
  // listings below.
  auto quick = options_for(rig, &logged, std::chrono::seconds(30), std::chrono::seconds(8));
  Records list = ios_wifi_devices(quick);
  ASSERT_EQ(list.size(), 2u) << devices_json(list).dump();
  EXPECT_EQ(list[0].id, net.udid);
  EXPECT_EQ(list[0].link, "wifi");
  EXPECT_EQ(list[0].name, net.device_name);
  EXPECT_EQ(list[0].version, net.product_version);
  EXPECT_EQ(list[0].note, NOTE_FOUND_ON_WIFI);
  EXPECT_FALSE(list[0].model.has_value());
  EXPECT_EQ(list[1].id, strange.udid);
  EXPECT_EQ(list[1].name, "iPhone");
  EXPECT_EQ(list[1].version, "?");
  EXPECT_EQ(list[1].note, "Seen on Wi-Fi but not answering (TimeoutError)");
  // A phone that stays silent is reported in its own note; the log is for a failure of the listing
  // itself, as in NoAppleService.
  EXPECT_TRUE(logged.empty());

  // A serial already among the findings is not listed again.
  Records already = {make_record("ios", net.udid, "wifi", "x", "1.0", NOTE_FOUND_ON_WIFI)};
  // Appends to the list it is given. The known serial keeps its old row, with name "x" and not the
  // phone's own, and the silent phone is added, which makes two.
  wifi_stage_usbmux(already, quick);
  ASSERT_EQ(already.size(), 2u);
  EXPECT_EQ(already[0].name, "x");
}

TEST(IosListings, NoAppleService) {
  // The options below name no service, so the listing takes the address from this variable, which
  // points at a socket that does not exist. The 1 replaces a value already set.
  setenv("USBMUXD_SOCKET_ADDRESS", "UNIX:/nonexistent/zelvor-usbmuxd", 1);
  std::vector<std::string> logged;
  ListingOptions o;
  o.log_once = [&](const std::string& t) { logged.push_back(t); };
  // The two listings treat the same failure differently: USB lets the exception reach the caller,
  // Wi-Fi catches it, logs one line and returns an empty list.
  EXPECT_THROW(ios_usb_devices(o), std::exception);
  EXPECT_TRUE(ios_wifi_devices(o).empty());
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("Wi-Fi scan (usbmux) failed: ", 0), 0u) << logged[0];
}

TEST(RemotePaired, RecordsAndUnreadableStore) {
  std::vector<std::string> printed;
  auto print = [&](const std::string& t) { printed.push_back(t); };
  auto map = remote_paired(
      [] {
        return std::vector<wifi::RemotePairRecord>{{"A", "/r/A", ios::io::Bytes(16, 1)},
                                                   {"B", "/r/B", std::nullopt},
                                                   {"C", "/r/C", ios::io::Bytes{}}};
      },
      print);
  // What counts is whether the third field is present, not what it holds: A has 16 bytes and C has
  // none, yet both give true; B has no value and gives false.
  EXPECT_EQ(map, (PairedMap{{"A", true}, {"B", false}, {"C", true}}));
  EXPECT_TRUE(printed.empty());
  auto broken = []() -> std::vector<wifi::RemotePairRecord> { throw Error(Kind::PermissionError, "denied"); };
  EXPECT_TRUE(remote_paired(broken, print).empty());
  // Asked a second time to show that the message is printed again for each failed read and that
  // the failure is not remembered.
  EXPECT_TRUE(remote_paired(broken, print).empty());
  EXPECT_EQ(printed, (std::vector<std::string>{"Could not read Wi-Fi pair records: denied",
                                               "Could not read Wi-Fi pair records: denied"}));
}

// The USB listing's records as the page receives them after a scan: member order and values written whole.
TEST(IosUsbDevices, ScanReplyTextOfListedPhones) {
  FakeIosRig rig("scan_usb_reply");
  auto ios15 = fakes::ios15_phone();
  ios15.device_name = "";  // reports no DeviceName
  auto off = fakes::ios16_developer_mode_off_phone();
  // The quotes show in the expected text as \", so the reply's escaping is checked along the way.
  off.device_name = "Dev \"Off\"";
  off.product_type = "iPhone15,3";
  auto broken = fakes::ios16_phone();
  broken.udid = "00008110-0000000000000BAD";
  broken.query_type = std::string("com.apple.mobile.lockdown") + fakes::ZERO_BYTE + "x";
  rig.add_phone(ios15);
  rig.add_phone(off);
  rig.add_phone(broken);
  std::vector<std::string> logged;
  auto options = options_for(rig, &logged);
  TempFolder dir;
  Store store(dir / "data.json");
  // Only USB gives devices; the other sources are empty, so the further rows in the reply come
  // from the scan itself. The callbacks refer to options and logged, which must outlive the
  // scanner.
  ScanSources s;
  s.usb = [&] { return ios_usb_devices(options); };
  s.wifi = [] { return Records{}; };
  s.paired = [] { return PairedMap{}; };
  s.android = [] { return std::string("List of devices attached\n"); };
  s.log_once = [&](const std::string& t) { logged.push_back(t); };
  s.publish = [](const Records&) {};
  Scanner scanner(store, s);
  // Keeps keys in the order they were added; the plain json type would sort them and the text
  // below would not match.
  nlohmann::ordered_json reply;
  reply["devices"] = scan_devices(scanner);
  // Three phones give five rows. The two whose version was read come back as saved Wi-Fi rows,
  // without "online", model or devmode_off, since the wifi source found nothing; the phone with
  // version "?" gets no such row. "devmode_off" appears only where it is true, and the phone
  // without a name is listed as "iPhone".
  EXPECT_EQ(
      json_text(reply),
      R"j({"devices": [{"platform": "ios", "id": "00008101-000A1B2C3D4E5F60", "link": "usb", )j"
      R"j("name": "iPhone", "version": "15.7.9", "note": "", "model": "iPhone13,2", )j"
      R"j("key": "ios|00008101-000A1B2C3D4E5F60|usb", "online": true}, {"platform": "ios", )j"
      R"j("id": "00008110-0011223344556677", "link": "usb", "name": "Dev \"Off\"", "version": "16.7.2", )j"
      R"j("note": "Developer Mode is off", "model": "iPhone15,3", "devmode_off": true, )j"
      R"j("key": "ios|00008110-0011223344556677|usb", "online": true}, {"platform": "ios", )j"
      R"j("id": "00008110-0000000000000BAD", "link": "usb", "name": "iPhone", "version": "?", )j"
      R"j("note": "Unlock and tap Trust (ValueError)", "key": "ios|00008110-0000000000000BAD|usb", )j"
      R"j("online": true}, {"platform": "ios", "id": "00008101-000A1B2C3D4E5F60", "link": "wifi", )j"
      R"j("name": "iPhone", "version": "15.7.9", )j"
      R"j("note": "Saved, but not seen on Wi-Fi. Unlock it, keep it awake, same network as this PC", )j"
      R"j("key": "ios|00008101-000A1B2C3D4E5F60|wifi"}, {"platform": "ios", )j"
      R"j("id": "00008110-0011223344556677", "link": "wifi", "name": "Dev \"Off\"", "version": "16.7.2", )j"
      R"j("note": "Saved, but not seen on Wi-Fi. Unlock it, keep it awake, same network as this PC", )j"
      R"j("key": "ios|00008110-0011223344556677|wifi"}]})j");
}
