#pragma once
// The iPhone tunnel for a run: over USB straight to CoreDeviceProxy by the device identifier; over Wi-Fi
// after the search for the phone on the network (worker/wifi_search.h).
#include <memory>
#include <string>

#include "ios/rsd/rsd_tunnel.h"
#include "worker/wifi_search.h"

namespace zelvor::worker {

// Opens the tunnel with discovery done (blocking; run it off the loop). Destroying the result closes
// the tunnel. Over Wi-Fi the search's status events go out through emit().
std::unique_ptr<ios::RsdTunnel> rsd_for(const std::string& udid, const std::string& link);

// The real program's parts of the Wi-Fi search.
TunnelSearchParts<ios::RsdTunnel> wifi_search_parts();

}  // namespace zelvor::worker
