#pragma once
// The iPhone tunnel for a run: over USB straight to CoreDeviceProxy by the device identifier; over Wi-Fi
// after the search for the phone on the network (worker/wifi_search.h).
#include <memory>
#include <string>

#include "ios/rpair/wifi_tunnel.h"
#include "ios/rsd/rsd_tunnel.h"
#include "worker/emit.h"
#include "worker/wifi_search.h"

namespace zelvor::worker {

// Opens the tunnel with discovery done (blocking; run it off the loop). Releasing the result closes
// the tunnel. Over Wi-Fi the search's status events go to `events`.
std::shared_ptr<ios::RsdTunnel> rsd_for(const std::string& udid, const std::string& link, Events& events);

// One Wi-Fi tunnel the search opened: the handle and its discovery connection. Destroying it closes the
// tunnel (within the handle's own time limit).
struct WifiTunnel {
  std::unique_ptr<ios::rpair::RemotePairingTunnel> handle;
  ios::RsdTunnel* rsd = nullptr;
  ~WifiTunnel();
};

// The real program's parts of the Wi-Fi search, with the tunnel options of `options`.
TunnelSearchParts<WifiTunnel> wifi_search_parts(ios::rpair::WifiTunnelOptions options = {});

}  // namespace zelvor::worker
