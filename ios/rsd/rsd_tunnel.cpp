/*
 * Builds the chain from a tunnel to a finished service list, in the order that each step needs:
 * tunnel, connection to its discovery port, handshake. The open variants differ in where the
 * tunnel comes from and in what must outlive it. After that, connect looks up ports in the stored
 * list without asking the phone again.
 */
#include "ios/rsd/rsd_tunnel.h"

#include "ios/lockdown/lockdown.h"
#include "ios/tunnel/core_device.h"

namespace zelvor::ios {

std::unique_ptr<RsdTunnel> RsdTunnel::open(lockdown::LockdownClient& lockdown, RsdTunnelLimits limits,
                                           std::function<void(const std::string&)> on_down) {
  std::unique_ptr<RsdTunnel> t(new RsdTunnel());
  t->limits_ = limits;
  t->tunnel_ = open_core_device_tunnel(lockdown, limits.handshake, std::move(on_down));
  t->rsd_stream_ = t->tunnel_->connect(t->tunnel_->params().server_rsd_port, limits.connect);
  t->info_ = rsd_handshake(*t->rsd_stream_, limits.handshake);
  return t;
}

std::unique_ptr<RsdTunnel> RsdTunnel::open(std::unique_ptr<Tunnel> tunnel, std::shared_ptr<void> under,
                                           RsdTunnelLimits limits) {
  std::unique_ptr<RsdTunnel> t(new RsdTunnel());
  t->limits_ = limits;
  t->under_ = std::move(under);
  t->tunnel_ = std::move(tunnel);
  t->rsd_stream_ = t->tunnel_->connect(t->tunnel_->params().server_rsd_port, limits.connect);
  t->info_ = rsd_handshake(*t->rsd_stream_, limits.handshake);
  return t;
}

std::unique_ptr<RsdTunnel> RsdTunnel::open_usb(const std::string& serial, RsdTunnelLimits limits,
                                               std::function<void(const std::string&)> on_down) {
  auto lockdown = lockdown::create_using_usbmux(serial);
  auto t = open(*lockdown, limits, std::move(on_down));
  // Moving the pointer leaves the client at the same address, so what the tunnel was opened over
  // stays valid.
  t->own_lockdown_ = std::move(lockdown);
  return t;
}

RsdTunnel::~RsdTunnel() {
  // Each layer runs over the next one, so the order is from the top down.
  rsd_stream_.reset();
  tunnel_.reset();
  own_lockdown_.reset();
  under_.reset();
}

std::unique_ptr<TunnelStream> RsdTunnel::connect(const std::string& service) {
  // An unknown service throws in port_of, before a connection is tried.
  return tunnel_->connect(info_.port_of(service), limits_.connect);
}

}  // namespace zelvor::ios
