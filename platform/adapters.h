#pragma once
// The PC's network adapters with their addresses, and interface names to indexes (IPv6 scopes).
// Only the real program reads the real table; the Wi-Fi search takes its table from whoever calls it, so
// tests feed their own.
#include <string>
#include <vector>

namespace zelvor::platform {

struct AdapterAddress {
  std::string ip;          // IPv4 dotted, or IPv6 text without a scope
  int network_prefix = 0;  // prefix length of the address's network
  bool ipv6 = false;
};

struct Adapter {
  std::string name;       // the system's adapter name (eth0; on Windows the adapter's GUID name)
  std::string nice_name;  // the friendly name (Wi-Fi, Ethernet); the same as `name` on POSIX
  unsigned index = 0;     // interface index; 0 when the system gives none
  std::vector<AdapterAddress> ips;
  // What the driver says it is (Microsoft Wi-Fi Direct Virtual Adapter); empty on POSIX. Windows lets the
  // user rename the friendly name, never this.
  std::string description;
};

// The adapter table in the system's order, one entry per adapter. Fails with OSError when the system
// cannot list its adapters.
std::vector<Adapter> adapters();

// The index of the interface with this name or friendly name; 0 when the system knows none.
unsigned interface_index(const std::string& name);
// The name of the interface with this index; empty when the system knows none.
std::string interface_name(unsigned index);

}  // namespace zelvor::platform
