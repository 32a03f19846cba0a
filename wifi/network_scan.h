#pragma once
// Candidate addresses around the PC's own private IPv4 addresses, and a bounded probe of which of them
// accept a TCP connection on a port.
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ios/io/io.h"
#include "platform/adapters.h"

namespace zelvor::wifi {

// The TCP port of an iPhone's Wi-Fi pairing (RemotePairing) service on iOS 17.4 and later.
inline constexpr std::uint16_t PORT = 49152;
// Words that mark an adapter as virtual (matched anywhere in "nice_name name description", lower-cased).
inline constexpr std::array<const char*, 20> VIRTUAL = {
    "hyper-v",  "vethernet", "virtual",  "vpn",      "vmware",    "vmnet",   "tap-",
    "wintun",   "wsl",       "docker",   "loopback", "bluetooth", "offload", "wireguard",
    "nordlynx", "tailscale", "zerotier", "teredo",   "isatap",    "miniport"};

struct LanAddresses {
  std::vector<std::string> addresses;  // at most `limit`
  std::vector<std::string> networks;   // every network scanned, e.g. 192.168.1.0/24
};

// Whether an IPv4 address is in a block that is not globally reachable (loopback and link-local aside,
// which are never candidates; 100.64.0.0/10 is not private).
bool is_private(std::uint32_t address);
bool is_virtual(const platform::Adapter& adapter);

// The candidates of an adapter table: each private network (cut to /23 when wider) once, networks of
// virtual adapters only when there is no other, 192.168. networks first, the PC's own address left out.
// `loopback_only`: only 127.0.0.0/8 addresses count (the test laboratory), nothing else does.
LanAddresses lan_addresses(const std::vector<platform::Adapter>& table, std::size_t limit = 1100,
                           bool loopback_only = false);
// The same on this process's adapter table (see surroundings.h). Its failure to read the table goes on.
LanAddresses lan_addresses(std::size_t limit = 1100);

// The addresses that accept a TCP connection on `port` within `timeout` each, at most 128 attempts at
// once, in the order given. A connection is closed at once, with nothing sent. Addresses this process may
// not reach (see may_connect) count as closed. CancelledError when `cancel` fires.
std::vector<std::string> open_hosts(const std::vector<std::string>& addresses, std::uint16_t port = PORT,
                                    std::chrono::milliseconds timeout = std::chrono::milliseconds(1500),
                                    const ios::io::CancelPtr& cancel = nullptr);

}  // namespace zelvor::wifi
