// `zelvor --worker ios UDID usb` against a fake iOS 17.4 phone: fake usbmuxd and lockdown, a fake
// CoreDeviceProxy, and the phone's network side (RSD, instruments) in its own process with its own lwIP.
#include <gtest/gtest.h>

#include <algorithm>

#include "ios/tunnel/core_device.h"
#include "tests/fakes/lib/fake_core_device.h"
#include "tests/fakes/lib/fake_phone_net.h"
#include "tests/fakes/lib/fake_phone_process.h"
#include "tests/fakes/lib/ios_fake_rig.h"
#include "tests/worker/worker_process.h"

using namespace std::chrono_literals;
using zelvor::testing::Event;
using zelvor::testing::WorkerProcess;
namespace fakes = zelvor::fakes;

namespace {

struct Phone17 {
  fakes::FakeIosRig rig;
  fakes::FakePhoneProcess net;
  std::shared_ptr<fakes::FakePhone> phone;
  std::unique_ptr<WorkerProcess> worker;

  explicit Phone17(const std::string& name) : rig(name) {
    fakes::PhoneSpec spec;
    spec.udid = "00008110-000A1B2C3D4E801E";
    spec.product_version = "17.4";
    spec.build_version = "21E219";
    spec.image_mounted = true;
    phone = rig.add_phone(spec);
    phone->add_tls_service(zelvor::ios::CORE_DEVICE_PROXY, [this](zelvor::ios::io::StreamPtr s) {
      fakes::serve_core_device_proxy(std::move(s), net);
    });
    worker = std::make_unique<WorkerProcess>(std::vector<std::string>{"ios", spec.udid, "usb"},
                                             rig.child_environment());
    // The road to "ready" is many steps, each slow on a loaded machine: the waits follow what the fakes
    // have seen of it.
    worker->progress = [this] {
      return rig.usbmuxd().messages().size() + phone->lockdown_requests().size() +
             phone->services_started().size() + fakes::read_events(net.events_path()).size();
    };
  }
  bool saw(const std::string& text, std::chrono::milliseconds limit = 20s) {
    return fakes::wait_for_event(net.events_path(), text, limit);
  }
  // Index of the first event line equal to `text` (or the size when absent).
  std::size_t index_of(const std::string& text) {
    auto ev = fakes::read_events(net.events_path());
    return static_cast<std::size_t>(std::find(ev.begin(), ev.end(), text) - ev.begin());
  }
};

std::vector<std::string> names(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.event);
  return out;
}

}  // namespace

TEST(WorkerTunnelRoad, PositionsReachThePhoneClearStopsAndStopRestoresBeforeClosing) {
  Phone17 p("worker_ios_tunnel_main");
  ASSERT_TRUE(p.worker->wait_event("ready")) << ::testing::PrintToString(p.worker->lines());
  p.worker->set(48.8584, 2.2945);
  EXPECT_TRUE(p.saw("simulate 48.858400 2.294500"));
  p.worker->set(-33.8568, 151.2153);
  EXPECT_TRUE(p.saw("simulate -33.856800 151.215300"));
  p.worker->send_json({{"cmd", "clear"}});
  EXPECT_TRUE(p.saw("stop"));
  p.worker->send_json({{"cmd", "stop"}});
  ASSERT_TRUE(p.worker->wait_exit(30s).has_value());
  auto n = names(p.worker->events());
  EXPECT_EQ(n.front(), "ready");
  EXPECT_EQ(n.back(), "cleared");
  // The restore reached the phone before the instruments connection closed.
  EXPECT_TRUE(p.saw("dtx closed")) << ::testing::PrintToString(fakes::read_events(p.net.events_path()));
  auto ev = fakes::read_events(p.net.events_path());
  std::size_t last_stop =
      ev.size() - 1 - static_cast<std::size_t>(std::find(ev.rbegin(), ev.rend(), "stop") - ev.rbegin());
  EXPECT_LT(last_stop, p.index_of("dtx closed"));
}

TEST(WorkerTunnelRoad, FailureInsideHoldStillRestoresAndReportsTheError) {
  Phone17 p("worker_ios_tunnel_refused");
  ASSERT_TRUE(p.worker->wait_event("ready"));
  p.worker->set(89.999, 0);  // the fake phone refuses this one
  ASSERT_TRUE(p.worker->wait_event("error", 30s)) << ::testing::PrintToString(p.worker->lines());
  EXPECT_TRUE(p.saw("stop"));
  EXPECT_TRUE(p.worker->wait_exit(30s).has_value());
  auto events = p.worker->events();
  EXPECT_EQ(events.back().event, "error");
  EXPECT_NE(events.back().message.find("refused position"), std::string::npos) << events.back().message;
}

TEST(WorkerTunnelRoad, PhoneClosingTheTunnelGivesAnErrorEvent) {
  Phone17 p("worker_ios_tunnel_closed");
  ASSERT_TRUE(p.worker->wait_event("ready"));
  p.worker->set(1, 2);
  ASSERT_TRUE(p.saw("simulate 1.000000 2.000000"));
  p.net.kill();
  // The next keepalive re-send (4 s) finds the tunnel gone.
  ASSERT_TRUE(p.worker->wait_event("error", 40s)) << ::testing::PrintToString(p.worker->lines());
  auto events = p.worker->events();
  EXPECT_EQ(events.back().message.rfind("ConnectionFailedError: ", 0), 0u) << events.back().message;
  EXPECT_TRUE(p.worker->wait_exit(30s).has_value());
}
