#pragma once
// Where mDNS packets go and come from. The querier only sees this interface: the real program opens
// the multicast groups on every interface, tests hand in their own transport (canned packets, or a
// responder on loopback), so no test ever puts a packet on the real network.
#include <memory>
#include <optional>
#include <string>

#include "ios/io/io.h"

namespace zelvor::ios::discovery {

struct Datagram {
  io::Bytes data;
  std::string iface;  // name of the PC's interface it came in on; empty when unknown
  unsigned iface_index = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends a query to the mDNS groups (224.0.0.251 and ff02::fb, port 5353) on every interface, or to
  // wherever this transport stands for them. Failures on single interfaces are ignored.
  virtual void send(const io::Bytes& packet) = 0;
  // The next datagram; none once `deadline` passes. CancelledError once `cancel` is triggered.
  virtual std::optional<Datagram> receive(io::Deadline deadline, const io::CancelPtr& cancel) = 0;
};
using TransportPtr = std::unique_ptr<Transport>;

// The real groups: UDP 5353 shared with other mDNS programs on this PC (SO_REUSEADDR, and SO_REUSEPORT
// where it exists), joined on every multicast interface for IPv4 and IPv6. When port 5353 cannot be
// shared, an ephemeral port asks for unicast replies instead. OSError when no socket opens at all.
TransportPtr open_multicast_transport();

// A transport for a responder on this machine: queries go to 127.x.y.z:port by unicast and its replies
// come back the same way. ValueError unless `address` is an IPv4 loopback address.
TransportPtr open_loopback_transport(const std::string& address, std::uint16_t port);

inline constexpr std::uint16_t MDNS_PORT = 5353;
// For the multicast sockets of each system: binds a UDP socket to MDNS_PORT shared with other mDNS
// programs (true), else to any port (false: the replies then come by unicast). OSError when it cannot bind.
bool bind_mdns_port(int socket, int family);

// Hears nothing and sends nowhere: a program without Bonjour still runs its searches.
TransportPtr silent_transport();

}  // namespace zelvor::ios::discovery
