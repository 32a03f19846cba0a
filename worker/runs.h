#pragma once
// The phone runs that the worker's main dispatches to.
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "ios/rsd/rsd_tunnel.h"
#include "worker/emit.h"
#include "worker/pump.h"

namespace zelvor::worker {

// iOS 16 and older: the simulated position is handed over again after this many seconds without a new one.
inline constexpr double SIMULATE_LOCATION_KEEPALIVE = 15;
// iOS 16 and older on Wi-Fi: the limit on reaching the phone through Apple's service before the network
// is searched.
inline constexpr std::chrono::milliseconds NETWORK_LOCKDOWN_LIMIT{8000};

// True when `failure` is the loop's cancellation of a wait (the run was stopped), not a fault of the phone.
bool is_cancellation(std::exception_ptr failure);

// Every run reads its commands from `inbox` and writes its events to `events`; both outlive the run.

// The iPhone run for the phone `udid` over `link` ("usb" or "wifi").
Task<> run_ios(std::string udid, std::string link, Inbox& inbox, Events& events);

// Opens the phone's tunnel with discovery done (blocking; it runs off the loop); releasing the result
// closes the tunnel. The iPhone run passes rsd_for.
using TunnelOpener = std::function<std::shared_ptr<ios::RsdTunnel>()>;

// The tunnel road of the iPhone run (iOS 17.4 and later): the tunnel, the instruments channel, the
// location simulation and, when `link` is "wifi", the keep-awake, entered in that order and left in
// reverse on every way out, with `hold` in between.
Task<> run_tunnel_road(std::string link, TunnelOpener open, Inbox& inbox, Events& events);

// The Android run (worker/android.h).
Task<> run_android(std::string serial, Inbox& inbox, Events& events);

}  // namespace zelvor::worker
