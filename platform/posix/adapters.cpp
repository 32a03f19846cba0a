/*
 * Lists the machine's network interfaces with their addresses and translates between interface
 * names and indexes. getifaddrs yields an entry per address, so adapters() groups the entries by
 * name and turns each IPv4 or IPv6 netmask into a prefix length. In the index lookups, 0 and the
 * empty string mean no interface.
 */
#include "platform/adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <bitset>
#include <cerrno>
#include <cstring>

#include "platform/error.h"

namespace zelvor::platform {

namespace {

int prefix_of(const sockaddr* mask) {
  if (!mask) return 0;
  const unsigned char* bytes = nullptr;
  std::size_t n = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) bits += static_cast<int>(std::bitset<8>(bytes[i]).count());
  return bits;
}

}  // namespace

std::vector<Adapter> adapters() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0)
    throw Error(Kind::OSError, std::string("Cannot list the network adapters: ") + std::strerror(errno));
  std::vector<Adapter> out;
  auto entry = [&](const char* name) -> Adapter& {
    for (auto& a : out)
      if (a.name == name) return a;
    Adapter a;
    a.name = a.nice_name = name;
    a.index = ::if_nametoindex(name);
    out.push_back(std::move(a));
    return out.back();
  };
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_name) continue;
    // The reference is good only for this pass: a later push_back in entry() may move the
    // elements.
    Adapter& a = entry(i->ifa_name);
    // An interface without an address still stays in the list; this entry just adds no ips.
    if (!i->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
      a.ips.push_back({text, prefix_of(i->ifa_netmask), false});
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, text,
                  sizeof text);
      a.ips.push_back({text, prefix_of(i->ifa_netmask), true});
    }
  }
  ::freeifaddrs(list);
  return out;
}

unsigned interface_index(const std::string& name) {
  return name.empty() ? 0 : ::if_nametoindex(name.c_str());
}

std::string interface_name(unsigned index) {
  char name[IF_NAMESIZE] = {};
  return index && ::if_indextoname(index, name) ? name : "";
}

}  // namespace zelvor::platform
