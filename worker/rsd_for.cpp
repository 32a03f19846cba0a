#include "worker/rsd_for.h"

#include "platform/error.h"

namespace zelvor::worker {

std::shared_ptr<ios::RsdTunnel> rsd_for(const std::string& udid, const std::string& link) {
  if (link == "wifi") throw runtime_error("The Wi-Fi tunnel to iPhones is not supported by this build yet.");
  return ios::RsdTunnel::open_usb(udid);
}

}  // namespace zelvor::worker
