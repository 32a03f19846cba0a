#pragma once
// The iPhone tunnel for a run: over USB straight to CoreDeviceProxy by the device identifier.
#include <memory>
#include <string>

#include "ios/rsd/rsd_tunnel.h"

namespace zelvor::worker {

// Opens the tunnel with discovery done (blocking; run it off the loop). Releasing the result closes
// the tunnel. A `link` of "wifi" needs the Wi-Fi tunnel search, which this build does not have yet.
std::shared_ptr<ios::RsdTunnel> rsd_for(const std::string& udid, const std::string& link);

}  // namespace zelvor::worker
