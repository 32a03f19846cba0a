#pragma once
// A phone's tunnel with remote service discovery done: what the iOS 17.4+ services are opened from.
// Destroying it closes the discovery connection, then the tunnel, then the lockdown service under it.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "ios/rsd/rsd.h"
#include "ios/tunnel/tunnel.h"

namespace zelvor::ios {

namespace lockdown {
class LockdownClient;
}

struct RsdTunnelLimits {
  std::chrono::milliseconds handshake{20000};  // CDTunnel and discovery handshakes, each
  std::chrono::milliseconds connect{10000};    // each service connection through the tunnel
};

class RsdTunnel {
 public:
  // Over USB: lockdown through usbmuxd for `serial`, CoreDeviceProxy, the tunnel, then discovery.
  static std::unique_ptr<RsdTunnel> open_usb(const std::string& serial, RsdTunnelLimits limits = {},
                                             std::function<void(const std::string&)> on_down = {});
  // Over a given lockdown client (the caller keeps it alive).
  static std::unique_ptr<RsdTunnel> open(lockdown::LockdownClient& lockdown, RsdTunnelLimits limits = {},
                                         std::function<void(const std::string&)> on_down = {});
  // Over a tunnel opened some other way; `under` (what carries the tunnel) is released last.
  static std::unique_ptr<RsdTunnel> open(std::unique_ptr<Tunnel> tunnel, std::shared_ptr<void> under,
                                         RsdTunnelLimits limits = {});
  ~RsdTunnel();

  const RsdInfo& info() const { return info_; }
  Tunnel& tunnel() { return *tunnel_; }
  // A plain connection to a named service (RuntimeError when the phone does not offer it).
  std::unique_ptr<TunnelStream> connect(const std::string& service);

 private:
  RsdTunnel() = default;
  std::unique_ptr<lockdown::LockdownClient> own_lockdown_;
  std::shared_ptr<void> under_;
  std::unique_ptr<Tunnel> tunnel_;
  std::unique_ptr<TunnelStream> rsd_stream_;
  RsdInfo info_;
  RsdTunnelLimits limits_;
};

}  // namespace zelvor::ios
