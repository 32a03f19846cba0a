// The iPhone phone run: lockdown, version, image, then the tunnel road (iOS 17.4+) or the
// simulate-location road (iOS 16 and older).
#include <memory>

#include "ios/ddi/ddi.h"
#include "ios/dtx/instruments.h"
#include "ios/lockdown/lockdown.h"
#include "ios/rsd/rsd_tunnel.h"
#include "ios/services/services.h"
#include "platform/error.h"
#include "worker/off_loop.h"
#include "worker/rsd_for.h"
#include "worker/runs.h"

namespace zelvor::worker {

namespace {

constexpr double TUNNEL_KEEPALIVE = 4;
constexpr double SIMULATE_KEEPALIVE = 15;
constexpr auto INSTRUMENTS_LIMIT = std::chrono::seconds(10);

// GCC 12 destroys a lambda written inside a co_await expression twice: every piece of off-loop work is
// a named variable first.
Task<> off_loop(std::function<void()> work) {
  std::function<void()> named = std::move(work);
  co_await run_off_loop(std::move(named));
}

// What the tunnel road holds open; shared with pool threads, which may outlive an abandoned wait.
struct TunnelRoad {
  std::string udid, link;
  std::unique_ptr<ios::RsdTunnel> rsd;
  std::unique_ptr<ios::DvtProvider> dvt;
  std::unique_ptr<ios::LocationSimulation> simulation;
};

Task<> tunnel_road(std::shared_ptr<TunnelRoad> road, Inbox& inbox) {
  std::exception_ptr failure;
  try {
    std::function<void()> open_rsd = [road] { road->rsd = rsd_for(road->udid, road->link); };
    co_await off_loop(std::move(open_rsd));
    std::function<void()> open_dvt = [road] {
      road->dvt = std::make_unique<ios::DvtProvider>(road->rsd->connect(ios::DTSERVICEHUB), INSTRUMENTS_LIMIT);
    };
    co_await off_loop(std::move(open_dvt));
    std::function<void()> open_sim = [road] { road->simulation = std::make_unique<ios::LocationSimulation>(*road->dvt); };
    co_await off_loop(std::move(open_sim));
    // Over USB the phone stays awake by itself: no power assertion (the Wi-Fi road adds one).
    SendOp send = [road](double lat, double lon) -> Task<> {
      std::function<void()> w = [road, lat, lon] { road->simulation->set(lat, lon); };
      co_await off_loop(std::move(w));
    };
    ClearOp clear = [road]() -> Task<> {
      std::function<void()> w = [road] { road->simulation->clear(); };
      co_await off_loop(std::move(w));
    };
    co_await hold(inbox, send, clear, TUNNEL_KEEPALIVE);
  } catch (...) {
    failure = std::current_exception();
  }
  // Leave in reverse order: location channel, instruments connection, then the tunnel last.
  try {
    std::function<void()> close_all = [road] {
      road->simulation.reset();
      road->dvt.reset();
      road->rsd.reset();
    };
    co_await off_loop(std::move(close_all));
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

// What the run learns before choosing its road.
struct Connected {
  std::string udid;
  std::shared_ptr<ios::lockdown::LockdownClient> lockdown;
  int major = 0, minor = 0;
};

}  // namespace

Task<> run_ios(std::string udid, std::string link, Inbox& inbox) {
  if (link == "wifi") throw runtime_error("iPhones over Wi-Fi are not supported by this build yet.");
  auto c = std::make_shared<Connected>();
  c->udid = udid;
  std::function<void()> connect = [c] {
    c->lockdown = ios::lockdown::create_using_usbmux(c->udid);
    auto version = ios::lockdown::parse_version(c->lockdown->product_version());
    c->major = version.first;
    c->minor = version.second;
    // Mounted for every version, before the version test; an image already mounted is fine.
    try {
      ios::ddi::auto_mount(*c->lockdown, ios::ddi::ImageSource::defaults());
    } catch (const Error& e) {
      if (e.kind() != "AlreadyMountedError") throw;
    }
  };
  co_await off_loop(std::move(connect));
  // The run never closes the lockdown client: it lives until the process ends.
  static auto* keep = new std::vector<std::shared_ptr<ios::lockdown::LockdownClient>>();
  keep->push_back(c->lockdown);
  if (std::pair(c->major, c->minor) >= std::pair(17, 0)) {
    if (std::pair(c->major, c->minor) < std::pair(17, 4))
      throw runtime_error("iOS 17.0-17.3 is not supported. Update to 17.4 or later.");
    auto road = std::make_shared<TunnelRoad>();
    road->udid = udid;
    road->link = link;
    co_await tunnel_road(road, inbox);
    co_return;
  }
  auto simulation = std::make_shared<ios::services::DtSimulateLocation>(*c->lockdown);
  SendOp send = [simulation](double lat, double lon) -> Task<> {
    std::function<void()> w = [simulation, lat, lon] { simulation->set(lat, lon); };
    co_await off_loop(std::move(w));
  };
  ClearOp clear = [simulation]() -> Task<> {
    std::function<void()> w = [simulation] { simulation->clear(); };
    co_await off_loop(std::move(w));
  };
  co_await hold(inbox, send, clear, SIMULATE_KEEPALIVE, true);
}

}  // namespace zelvor::worker
