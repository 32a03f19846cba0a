#pragma once
// The phone's packet tunnel: CDTunnel handshake over an already secured stream, then the userspace
// stack on top. Closing (destroying) it frees the netif, the pump and the stream on every path.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "ios/tunnel/cdtunnel.h"
#include "ios/tunnel/netstack.h"

namespace zelvor::ios {

class Tunnel {
 public:
  // Sends the handshake request, reads the reply within `limit` and brings the netif up. `on_down` runs
  // (on the pump thread) when the phone ends the tunnel. TimeoutError, ConnectionFailedError, ValueError.
  static std::unique_ptr<Tunnel> open(std::unique_ptr<TunnelIo> io, std::chrono::milliseconds limit,
                                      std::function<void(const std::string&)> on_down = {});
  // For a caller that ran the handshake itself: the phone's reply, and the bytes read past it.
  static std::unique_ptr<Tunnel> start(std::unique_ptr<TunnelIo> io, const nlohmann::json& reply, Bytes rest,
                                       std::function<void(const std::string&)> on_down = {});

  const CdTunnelParams& params() const { return params_; }
  Netstack& netstack() { return *netstack_; }
  bool up() const { return netstack_->up(); }
  std::string failure() const { return netstack_->failure(); }
  // A connection to a port of the phone's tunnel address.
  std::unique_ptr<TunnelStream> connect(std::uint16_t port, std::chrono::milliseconds limit) {
    return netstack_->connect(params_.server_address, port, limit);
  }

 private:
  Tunnel() = default;
  CdTunnelParams params_;
  std::unique_ptr<Netstack> netstack_;
};

// The phone's half of the handshake (the fake phone uses it): reads the request within `limit` and returns
// the bytes already read past it; the phone then answers with cdtunnel_frame(cdtunnel_reply_json(...)).
Bytes cdtunnel_read_request(TunnelIo& io, std::chrono::milliseconds limit);

}  // namespace zelvor::ios
