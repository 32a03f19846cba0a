#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "ios/usbmux/usbmux.h"
#include "tests/fakes/lib/ios_fake_rig.h"

using namespace std::chrono_literals;
using namespace zelvor;
using namespace zelvor::ios;
using fakes::FakeIosRig;

TEST(Usbmux, ListsDevicesWithTheirConnectionType) {
  FakeIosRig rig("usbmux_list");
  auto usb = rig.add_phone(fakes::ios16_phone());
  auto net = rig.add_phone(fakes::ios15_phone(), true, "Network");
  auto list = usbmux::list_devices();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (usbmux::Device{1, usb->spec().udid, "USB", 0x12a8}));
  EXPECT_EQ(list[1], (usbmux::Device{2, net->spec().udid, "Network", 0x12a8}));
  EXPECT_EQ(usbmux::find_device(net->spec().udid, "USB"), std::nullopt);
  EXPECT_EQ(usbmux::find_device(net->spec().udid, "Network")->device_id, 2u);
  EXPECT_EQ(usbmux::find_device("", "")->device_id, 1u);
  EXPECT_EQ(usbmux::find_device("00000000-0000000000000000"), std::nullopt);
}

TEST(Usbmux, PrefersUsbWhenThePhoneIsSeenBothWays) {
  FakeIosRig rig("usbmux_prefer");
  auto spec = fakes::ios16_phone();
  auto phone = std::make_shared<fakes::FakePhone>(spec);
  rig.usbmuxd().attach(7, spec.udid, phone, "Network");
  rig.usbmuxd().attach(8, spec.udid, phone, "USB");
  EXPECT_EQ(usbmux::find_device(spec.udid)->device_id, 8u);
}

TEST(Usbmux, ConnectReachesTheDevicePortOrIsRefused) {
  FakeIosRig rig("usbmux_connect");
  rig.add_phone(fakes::ios16_phone());
  auto d = *usbmux::find_device("");
  auto s = usbmux::connect(d, 62078);
  auto q = plist::Plist::dict();
  q.set("Request", "QueryType");
  plist::send(*s, q, io::after(20s));
  EXPECT_EQ(plist::receive(*s, io::after(20s)).get_string("Type"), "com.apple.mobile.lockdown");
  try {
    usbmux::connect(d, 1234);
    FAIL() << "connected to a closed port";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "ConnectionFailedError");
  }
}

TEST(Usbmux, BuidAndPairRecordsGoThroughTheService) {
  FakeIosRig rig("usbmux_records");
  EXPECT_EQ(usbmux::read_buid(), rig.usbmuxd().buid);
  const std::string udid = "00008030-0000000000000001";
  EXPECT_EQ(usbmux::read_pair_record(udid), std::nullopt);
  auto rec = plist::Plist::dict();
  rec.set("HostID", "ABC");
  usbmux::save_pair_record(udid, 3, rec);
  EXPECT_EQ(rig.usbmuxd().pair_record(udid)->get_string("HostID"), "ABC");
  EXPECT_EQ(usbmux::read_pair_record(udid)->get_string("HostID"), "ABC");
  usbmux::delete_pair_record(udid);
  EXPECT_EQ(usbmux::read_pair_record(udid), std::nullopt);
}

TEST(Usbmux, WithoutTheServiceListingIsAConnectionFailure) {
  FakeIosRig rig("usbmux_absent");
  ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + rig.dir() + "/nothing.sock").c_str(), 1);
  try {
    usbmux::list_devices();
    FAIL() << "listed without a service";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "ConnectionFailedError");
  }
  EXPECT_EQ(usbmux::read_pair_record("00008030-0000000000000001"), std::nullopt);
}

TEST(Usbmux, EventsReportAttachDetachAndPaired) {
  FakeIosRig rig("usbmux_events");
  rig.add_phone(fakes::ios16_phone());
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<usbmux::EventKind, std::uint32_t>> seen;
  usbmux::Subscription sub([&](const usbmux::Event& e) {
    std::lock_guard lock(m);
    seen.emplace_back(e.kind, e.device.device_id);
    cv.notify_all();
  });
  auto wait_for = [&](std::size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 20s, [&] { return seen.size() >= n; });
  };
  ASSERT_TRUE(wait_for(1));
  rig.add_phone(fakes::ios15_phone());
  ASSERT_TRUE(wait_for(2));
  rig.usbmuxd().send_paired(2);
  ASSERT_TRUE(wait_for(3));
  rig.usbmuxd().detach(1);
  ASSERT_TRUE(wait_for(4));
  std::lock_guard lock(m);
  using K = usbmux::EventKind;
  EXPECT_EQ(seen, (std::vector<std::pair<K, std::uint32_t>>{{K::Added, 1}, {K::Added, 2}, {K::Paired, 2}, {K::Removed, 1}}));
}
