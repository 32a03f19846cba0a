// The iPhone phone run: the simulate-location road for iOS 16 and older (USB, and Wi-Fi through Apple's
// service over the network or the Wi-Fi search); the refusal of iOS 17.0-17.3. Every phone call blocks, so it
// runs off the event loop; one mutex keeps the lockdown client to one caller at a time, also when a timed-out
// call is still finishing on the pool.
#include <boost/asio.hpp>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "ios/dtx/instruments.h"
#include "ios/ios.h"
#include "ios/rsd/rsd_tunnel.h"
#include "platform/error.h"
#include "ios/rsd/power_assertion.h"
#include "worker/keep_awake.h"
#include "worker/off_loop.h"
#include "worker/rsd_for.h"
#include "worker/runs.h"
#include "wifi/wifi.h"
#include "platform/environment.h"

namespace zelvor::worker {

namespace {

const char* const REFUSED_17 = "iOS 17.0-17.3 is not supported. Update to 17.4 or later.";

// Seconds from a test variable, else the default.
template <class D>
D test_override(const char* name, D fallback) {
  auto seconds = platform::test_seconds(name, 3600);
  if (!seconds) return fallback;
  return std::chrono::duration_cast<D>(std::chrono::duration<double>(*seconds));
}

struct Phone {
  std::mutex lock;
  std::unique_ptr<ios::lockdown::LockdownClient> lockdown;
};

// A setting from the environment when it is there (an empty value turns the address off), else `fallback`.
std::string setting(const char* name, const std::string& fallback) {
  return platform::environment_variable(name).value_or(fallback);
}

// Where developer images and tickets come from: the built-in addresses unless settings say otherwise. A
// mount that has to download or ask for a ticket says so through status events.
ios::ddi::ImageSource image_source(Events& events) {
  auto source = ios::ddi::ImageSource::defaults();
  source.download_address = setting("ZELVOR_DDI_ADDRESS", source.download_address);
  source.personalized_address = setting("ZELVOR_PERSONALIZED_DDI_ADDRESS", source.personalized_address);
  source.signing_address = setting("ZELVOR_TSS_ADDRESS", source.signing_address);
  source.progress = [&events](const std::string& sentence) { events.emit("status", sentence); };
  return source;
}

// Mounts the developer image; one that is mounted already is fine.
Task<> mount(std::shared_ptr<Phone> phone, Events& events) {
  std::function<void()> call = [phone, &events] {
    std::lock_guard guard(phone->lock);
    try {
      ios::ddi::auto_mount(*phone->lockdown, image_source(events));
    } catch (const Error& e) {
      if (e.kind() != Kind::AlreadyMountedError) throw;
    }
  };
  co_await run_off_loop(std::move(call));
}

Task<> connect(std::shared_ptr<Phone> phone, std::string udid, std::string connection_type) {
  std::function<void()> call = [phone, udid, connection_type] {
    auto client = ios::lockdown::create_using_usbmux(udid, connection_type);
    std::lock_guard guard(phone->lock);
    phone->lockdown = std::move(client);
  };
  co_await run_off_loop(std::move(call));
}

// The Wi-Fi search for iPhones on iOS 16 and older; its status events go out as it runs.
Task<> search_network(std::shared_ptr<Phone> phone, std::string udid, Events& events) {
  std::function<void()> call = [phone, udid, &events] {
    auto client = wifi::find(udid, [&events](const std::string& event, const std::string& message) {
      events.emit(event, message);
    });
    std::lock_guard guard(phone->lock);
    phone->lockdown = std::move(client);
  };
  co_await run_off_loop(std::move(call));
}

constexpr double TUNNEL_KEEPALIVE = 4;
constexpr auto INSTRUMENTS_LIMIT = std::chrono::seconds(10);

// What the tunnel road holds open; shared with pool threads, which may outlive an abandoned wait. A
// position that ran out of time is still being sent on its pool thread when the next call or the closing
// starts: `channel` keeps the instruments channel to one caller at a time, and `lock` keeps the
// keep-awake's connections through the tunnel apart from the tunnel's closing.
struct TunnelRoad {
  std::string link;
  TunnelOpener open;
  std::mutex lock;
  std::mutex channel;
  std::shared_ptr<ios::RsdTunnel> rsd;
  std::unique_ptr<ios::DvtProvider> dvt;
  std::unique_ptr<ios::LocationSimulation> simulation;
};

// iOS 17.4 and later: tunnel, instruments channel, location simulation and (over Wi-Fi) keep-awake,
// entered in that order and left in reverse on every way out; hold restores the real location while all
// of them are still open.
// (GCC 12 destroys a lambda written inside a co_await expression twice, so every piece of off-loop work
// is a named variable first.)
Task<> tunnel_road(std::shared_ptr<TunnelRoad> road, Inbox& inbox, Events& events) {
  std::exception_ptr failure;
  std::unique_ptr<Awake> awake;
  try {
    std::function<void()> open_rsd = [road] {
      auto rsd = road->open();
      std::lock_guard guard(road->lock);
      road->rsd = std::move(rsd);
    };
    co_await run_off_loop(std::move(open_rsd));
    std::function<void()> open_dvt = [road] {
      auto dvt = std::make_unique<ios::DvtProvider>(road->rsd->connect(ios::DTSERVICEHUB), INSTRUMENTS_LIMIT);
      std::lock_guard guard(road->channel);
      road->dvt = std::move(dvt);
    };
    co_await run_off_loop(std::move(open_dvt));
    std::function<void()> open_sim = [road] {
      std::lock_guard guard(road->channel);
      road->simulation = std::make_unique<ios::LocationSimulation>(*road->dvt);
    };
    co_await run_off_loop(std::move(open_sim));
    // Over USB the phone stays awake by itself: power assertions only over Wi-Fi.
    std::function<std::unique_ptr<ios::ByteStream>()> connect_agent =
        [road]() -> std::unique_ptr<ios::ByteStream> {
      std::lock_guard guard(road->lock);
      if (!road->rsd) throw runtime_error("The tunnel is closed.");
      return road->rsd->connect(ios::ASSERTION_AGENT_SHIM);
    };
    AssertionServiceMaker assertions = tunnel_assertions(connect_agent);
    awake = co_await Awake::enter(std::move(assertions), road->link == "wifi", events);
    SendOp send = [road](double lat, double lon) -> Task<> {
      std::function<void()> w = [road, lat, lon] {
        std::lock_guard guard(road->channel);
        if (!road->simulation) throw runtime_error("The location channel is closed.");
        road->simulation->set(lat, lon);
      };
      co_await run_off_loop(std::move(w));
    };
    ClearOp clear = [road]() -> Task<> {
      std::function<void()> w = [road] {
        std::lock_guard guard(road->channel);
        if (!road->simulation) throw runtime_error("The location channel is closed.");
        road->simulation->clear();
      };
      co_await run_off_loop(std::move(w));
    };
    co_await hold(inbox, events, send, clear, TUNNEL_KEEPALIVE);
  } catch (...) {
    failure = std::current_exception();
  }
  if (awake) co_await awake->exit();
  try {
    std::function<void()> close_all = [road] {
      {
        std::lock_guard guard(road->channel);
        road->simulation.reset();
        road->dvt.reset();
      }
      std::shared_ptr<ios::RsdTunnel> tunnel;
      {
        std::lock_guard guard(road->lock);
        tunnel = std::move(road->rsd);
      }
      tunnel.reset();  // the tunnel last
    };
    co_await run_off_loop(std::move(close_all));
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

Task<> run_tunnel_road(std::string link, TunnelOpener open, Inbox& inbox, Events& events) {
  auto road = std::make_shared<TunnelRoad>();
  road->link = std::move(link);
  road->open = std::move(open);
  co_await tunnel_road(road, inbox, events);
}

Task<> run_ios(std::string udid, std::string link, Inbox& inbox, Events& events) {
  auto phone = std::make_shared<Phone>();
  if (link == "usb") {
    co_await connect(phone, udid, "");
    auto version = ios::lockdown::parse_version(phone->lockdown->product_version());
    co_await mount(phone, events);  // before the version test, for every version
    if (version >= std::pair{17, 0}) {
      if (version < std::pair{17, 4}) throw runtime_error(REFUSED_17);
      TunnelOpener open = [udid, link, &events] { return rsd_for(udid, link, events); };
      co_await run_tunnel_road(link, std::move(open), inbox, events);
      co_return;
    }
  } else {
    // A phone with an iOS 17 Wi-Fi pair record is taken to be on 17.4 or later: straight to the tunnel,
    // no lockdown client, no version read.
    const auto paired = ios::rpair::iter_remote_paired_identifiers();
    if (std::find(paired.begin(), paired.end(), udid) != paired.end()) {
      TunnelOpener open = [udid, &events] { return rsd_for(udid, "wifi", events); };
      co_await run_tunnel_road("wifi", std::move(open), inbox, events);
      co_return;
    }
    std::exception_ptr failure;
    try {
      co_await with_limit(connect(phone, udid, ios::usbmux::NETWORK),
                          test_override("ZELVOR_TEST_IOS_NETWORK_LIMIT", NETWORK_LOCKDOWN_LIMIT));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (is_cancellation(failure)) std::rethrow_exception(failure);
      events.emit("status", "Apple service did not see the phone on Wi-Fi (" + kind_name(failure) +
                                "), searching the network");
      co_await search_network(phone, udid, events);
    }
    std::string product_version;
    {
      std::lock_guard guard(phone->lock);
      product_version = phone->lockdown->product_version();
    }
    auto version = ios::lockdown::parse_version(product_version);
    if (version >= std::pair{17, 0}) {
      if (version < std::pair{17, 4}) throw runtime_error(REFUSED_17);
      TunnelOpener open = [udid, &events] { return rsd_for(udid, "wifi", events); };
      co_await run_tunnel_road("wifi", std::move(open), inbox, events);
      co_return;
    }
    co_await mount(phone, events);
  }

  SendOp send = [phone](double lat, double lon) -> Task<> {
    std::function<void()> call = [phone, lat, lon] {
      std::lock_guard guard(phone->lock);
      ios::services::DtSimulateLocation(*phone->lockdown).set(lat, lon);
    };
    co_await run_off_loop(std::move(call));
  };
  ClearOp clear = [phone]() -> Task<> {
    std::function<void()> call = [phone] {
      std::lock_guard guard(phone->lock);
      ios::services::DtSimulateLocation(*phone->lockdown).clear();
    };
    co_await run_off_loop(std::move(call));
  };
  // The phone keeps a simulated position by itself: only a stop or clear command restores it.
  const double keepalive =
      test_override("ZELVOR_TEST_IOS_KEEPALIVE", std::chrono::duration<double>(SIMULATE_LOCATION_KEEPALIVE))
          .count();
  co_await hold(inbox, events, send, clear, keepalive, /*keeps_by_itself=*/true);
}

}  // namespace zelvor::worker
