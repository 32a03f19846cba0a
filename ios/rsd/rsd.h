#pragma once
// Remote service discovery: the RemoteXPC handshake that tells which services the phone offers inside
// the tunnel and on which ports. The list is a snapshot taken at the handshake.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "ios/rsd/xpc.h"
#include "ios/tunnel/netstack.h"

namespace zelvor::ios {

struct RsdService {
  std::uint16_t port = 0;
  std::string entitlement;
};

struct RsdInfo {
  XpcValue properties;  // UniqueDeviceID, ProductType, OSVersion, BuildVersion, ...
  std::map<std::string, RsdService> services;
  std::uint64_t protocol_version = 0;
  std::string udid() const { return properties.string_at("UniqueDeviceID"); }
  std::string os_version() const { return properties.string_at("OSVersion"); }
  // The port of a service; KeyError-like RuntimeError naming the service when the phone lacks it.
  std::uint16_t port_of(const std::string& name) const;
};

// Runs the handshake on a fresh connection to the RSD port and returns the phone's answer: the opening,
// the SETTINGS ACK, our own Handshake (host_handshake_message, the same identity every time), then the
// phone's service list. A GOAWAY, or a RST_STREAM on stream 1 or 3, fails at once (ConnectionFailedError).
RsdInfo rsd_handshake(ByteStream& stream, std::chrono::milliseconds limit);
// Reads the phone's handshake message (shared with tests that build it by hand).
RsdInfo rsd_parse_peer_info(const XpcValue& message);

}  // namespace zelvor::ios
