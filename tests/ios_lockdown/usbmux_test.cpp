/*
 * Runs the usbmux client against fake services and fake phones, covering listing, connecting, pair
 * records, events and the parsing of the service address. A test first sets up the fake, then
 * calls the client's free functions, which take no service argument; the tests that choose an
 * address themselves do it through USBMUXD_SOCKET_ADDRESS. That setting is shared by the whole
 * process, so the fake has to be in place before the client call it should answer. Event tests go
 * through EventLog, which collects what the subscription delivers and lets the test block until
 * enough has arrived.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "ios/usbmux/usbmux.h"
#include "tests/fakes/lib/ios_fake_net.h"
#include "tests/fakes/lib/ios_fake_rig.h"

using namespace std::chrono_literals;
using namespace zelvor;
using namespace zelvor::ios;
using fakes::FakeIosRig;

TEST(Usbmux, ListsDevicesWithTheirConnectionType) {
  FakeIosRig rig("usbmux_list");
  auto usb = rig.add_phone(fakes::ios16_phone());
  // Device ids follow the order of the add_phone calls, so this one becomes 2 and the USB phone
  // above is 1.
  auto net = rig.add_phone(fakes::ios15_phone(), true, "Network");
  auto list = usbmux::list_devices();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (usbmux::Device{1, usb->spec().udid, "USB", 0x12a8}));
  EXPECT_EQ(list[1], (usbmux::Device{2, net->spec().udid, "Network", 0x12a8}));
  // The serial exists, but only over the network: a requested connection type is a hard filter,
  // not a preference.
  EXPECT_EQ(usbmux::find_device(net->spec().udid, "USB"), std::nullopt);
  EXPECT_EQ(usbmux::find_device(net->spec().udid, "Network")->device_id, 2u);
  // Empty strings filter nothing, so the first listed device is returned.
  EXPECT_EQ(usbmux::find_device("", "")->device_id, 1u);
  EXPECT_EQ(usbmux::find_device("00000000-0000000000000000"), std::nullopt);
}

TEST(Usbmux, PrefersUsbWhenThePhoneIsSeenBothWays) {
  FakeIosRig rig("usbmux_prefer");
  auto spec = fakes::ios16_phone();
  auto phone = std::make_shared<fakes::FakePhone>(spec);
  // The network entry goes in first on purpose. A lookup that took the first match would return 7,
  // so 8 can only come from ranking USB higher.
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
  // After a successful connect the same stream carries the phone's own traffic, so a lockdown
  // question can be sent on it with no further usbmux framing.
  plist::send(*s, q, io::after(20s));
  EXPECT_EQ(plist::receive(*s, io::after(20s)).get_string("Type"), "com.apple.mobile.lockdown");
  try {
    usbmux::connect(d, 1234);
    FAIL() << "connected to a closed port";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Kind::ConnectionFailedError);
  }
}

TEST(Usbmux, BuidAndPairRecordsGoThroughTheService) {
  FakeIosRig rig("usbmux_records");
  EXPECT_EQ(usbmux::read_buid(), rig.usbmuxd().buid);
  const std::string udid = "00008030-0000000000000001";
  // A record that was never saved is an empty result, not an exception; the same holds again after
  // the delete below.
  EXPECT_EQ(usbmux::read_pair_record(udid), std::nullopt);
  auto rec = plist::Plist::dict();
  rec.set("HostID", "ABC");
  usbmux::save_pair_record(udid, 3, rec);
  // Checked in the fake's own store as well as through the client, so a save and a read that share
  // the same mistake can't pass together.
  EXPECT_EQ(rig.usbmuxd().pair_record(udid)->get_string("HostID"), "ABC");
  EXPECT_EQ(usbmux::read_pair_record(udid)->get_string("HostID"), "ABC");
  usbmux::delete_pair_record(udid);
  EXPECT_EQ(usbmux::read_pair_record(udid), std::nullopt);
}

TEST(Usbmux, WithoutTheServiceListingIsAConnectionFailure) {
  FakeIosRig rig("usbmux_absent");
  // Names a socket file that nothing listens on, in the rig's own directory.
  fakes::set_environment("USBMUXD_SOCKET_ADDRESS", "UNIX:" + rig.dir() + "/nothing.sock");
  try {
    usbmux::list_devices();
    FAIL() << "listed without a service";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Kind::ConnectionFailedError);
  }
  // The same missing service that makes listing throw only makes a pair record look absent.
  EXPECT_EQ(usbmux::read_pair_record("00008030-0000000000000001"), std::nullopt);
}

namespace {
// A subscription's events, for a test to wait on.
class EventLog {
 public:
  // Members are built in declaration order, so the mutex, the condition variable and the list
  // already exist when the subscription starts and its callback can first run.
  EventLog()
      : sub_([this](const usbmux::Event& e) {
          std::lock_guard lock(m_);
          seen_.push_back(e);
          cv_.notify_all();
        }) {}
  // Waits until at least n events have been seen in total, counting those that came before the
  // call. Returns false after 20 seconds without them.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 20s, [&] { return seen_.size() >= n; });
  }
  // Pairs each event's kind with whatever f takes from its device, in order of arrival. f runs
  // while the mutex is held, so it must not call back into this log.
  template <class F>
  auto each(F f) {
    std::lock_guard lock(m_);
    std::vector<std::pair<usbmux::EventKind, decltype(f(usbmux::Device{}))>> out;
    for (const auto& e : seen_) out.emplace_back(e.kind, f(e.device));
    return out;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<usbmux::Event> seen_;
  usbmux::Subscription sub_;  // last: it stops before the rest goes
};
}  // namespace

TEST(Usbmux, EventsReportAttachDetachAndPaired) {
  FakeIosRig rig("usbmux_events");
  rig.add_phone(fakes::ios16_phone());
  EventLog log;
  // Each step waits for its event before the next one starts; otherwise the exact sequence
  // compared at the end would depend on timing.
  ASSERT_TRUE(log.wait_for(1));
  rig.add_phone(fakes::ios15_phone());
  ASSERT_TRUE(log.wait_for(2));
  rig.usbmuxd().send_paired(2);
  ASSERT_TRUE(log.wait_for(3));
  rig.usbmuxd().detach(1);
  ASSERT_TRUE(log.wait_for(4));
  using K = usbmux::EventKind;
  EXPECT_EQ(log.each([](const usbmux::Device& d) { return d.device_id; }),
            (std::vector<std::pair<K, std::uint32_t>>{
                {K::Added, 1}, {K::Added, 2}, {K::Paired, 2}, {K::Removed, 1}}));
}

TEST(Usbmux, ServiceAddressTakesEveryFormOfTheSetting) {
  using A = usbmux::ServiceAddress;
  // The expected values are socket path, host and port. Either the path is filled or the other two
  // are. Port 0 and port 70000 are out of range and ":27015" has no host, so those settings are
  // kept whole as paths.
  struct Case {
    const char* setting;
    A want;
  } cases[] = {
      {"UNIX:/run/mux.sock", {"/run/mux.sock", "", 0}},
      {"/var/run/usbmuxd", {"/var/run/usbmuxd", "", 0}},
      {"127.0.0.1:27015", {"", "127.0.0.1", 27015}},
      {"localhost:5000", {"", "localhost", 5000}},
      {"[::1]:27015", {"", "::1", 27015}},
      // Not a port after the colon: a socket file, as a Windows path would be.
      {"C:\\mux\\sock", {"C:\\mux\\sock", "", 0}},
      {"host:0", {"host:0", "", 0}},
      {"host:70000", {"host:70000", "", 0}},
      {":27015", {":27015", "", 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(usbmux::service_address(c.setting), c.want) << c.setting;
#ifdef _WIN32
  EXPECT_EQ(usbmux::service_address(nullptr), (A{"", "127.0.0.1", 27015}));
#else
  EXPECT_EQ(usbmux::service_address(nullptr), (A{"/var/run/usbmuxd", "", 0}));
#endif
  EXPECT_EQ(usbmux::service_address(""), usbmux::service_address(nullptr));
}

// The service on loopback TCP (as on Windows) and on a bare socket path (as go-ios writes it).
TEST(Usbmux, ReachesTheServiceOverTcpAndThroughABareSocketPath) {
  auto dir = fakes::scratch_dir("usbmux_forms");
  auto phone = std::make_shared<fakes::FakePhone>(fakes::ios16_phone());
  struct Form {
    std::unique_ptr<fakes::FakeUsbmuxd> mux;
    std::string setting;
  };
  std::vector<Form> forms;
  // The setting is filled in afterwards because the address can only be asked of a fake that
  // already exists.
  forms.push_back({std::make_unique<fakes::FakeUsbmuxd>(), ""});
  forms.back().setting = forms.back().mux->address();
  if (fakes::have_unix_sockets())
    forms.push_back({std::make_unique<fakes::FakeUsbmuxd>(dir + "/bare.sock"), dir + "/bare.sock"});
  for (auto& f : forms) {
    f.mux->attach(4, phone->spec().udid, phone);
    fakes::set_environment("USBMUXD_SOCKET_ADDRESS", f.setting);
    auto d = usbmux::find_device(phone->spec().udid);
    ASSERT_TRUE(d) << f.setting;
    auto s = usbmux::connect(*d, 62078);
    auto q = plist::Plist::dict();
    q.set("Request", "QueryType");
    plist::send(*s, q, io::after(20s));
    EXPECT_EQ(plist::receive(*s, io::after(20s)).get_string("Type"), "com.apple.mobile.lockdown")
        << f.setting;
    // One lookup costs one ListDevices and one connection one Connect. QueryType is not in the
    // list because it went to the phone, not to the service.
    EXPECT_EQ(f.mux->messages(), (std::vector<std::string>{"ListDevices", "Connect"})) << f.setting;
  }
}

TEST(Usbmux, SerialsWithoutTheDashGetIt) {
  FakeIosRig rig("usbmux_dash");
  // 24 characters without a dash are split after the eighth: 00008110, then 001C35E40E38801E. The
  // 40-character serial below has no such form and stays as it is.
  rig.usbmuxd().attach(3, "00008110001C35E40E38801E", nullptr);
  rig.usbmuxd().attach(4, "a1b2c3d4e5f60718293a4b5c6d7e8f9012345678", nullptr);
  auto list = usbmux::list_devices();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].serial, "00008110-001C35E40E38801E");
  EXPECT_EQ(list[1].serial, "a1b2c3d4e5f60718293a4b5c6d7e8f9012345678");
}

TEST(Usbmux, EventsSurviveTheServiceGoingAwayAndComingBack) {
  // A socket file comes back at the same name; a TCP port might not be free again at once.
  if (!fakes::have_unix_sockets()) GTEST_SKIP() << "this system has no UNIX sockets (Wine)";
  auto dir = fakes::scratch_dir("usbmux_restart");
  const std::string path = dir + "/mux.sock";
  auto mux = std::make_unique<fakes::FakeUsbmuxd>(path);
  mux->use();
  mux->attach(1, "00008110-000000000000000A", nullptr);
  EventLog log;
  ASSERT_TRUE(log.wait_for(1));
  // Nothing calls detach here: the loss of the service itself has to be reported as the removal of
  // device 1.
  mux.reset();
  ASSERT_TRUE(log.wait_for(2));
  mux = std::make_unique<fakes::FakeUsbmuxd>(path);
  // The log's subscription is still the first one, so this event shows that it reconnected by
  // itself. The new serial tells it apart from a repeat of the first device.
  mux->attach(2, "00008110-000000000000000B", nullptr);
  ASSERT_TRUE(log.wait_for(3));
  using K = usbmux::EventKind;
  EXPECT_EQ(log.each([](const usbmux::Device& d) { return d.serial; }),
            (std::vector<std::pair<K, std::string>>{{K::Added, "00008110-000000000000000A"},
                                                    {K::Removed, "00008110-000000000000000A"},
                                                    {K::Added, "00008110-000000000000000B"}}));
}
