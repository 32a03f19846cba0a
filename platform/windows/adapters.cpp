/*
 * Lists the network adapters with their IPv4 and IPv6 addresses, and translates between interface
 * names and indexes. The list comes from one system table, a chain of linked records inside a
 * single buffer, and each record is copied into an Adapter before that buffer goes. A failed
 * listing throws, whereas the two lookups report failure as 0 or an empty name.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <vector>

#include "platform/adapters.h"
#include "platform/error.h"
#include "platform/windows/utf16.h"

namespace zelvor::platform {

namespace {

std::string address_text(const SOCKADDR* sa) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
  }
  // The buffer starts zeroed, so another address family or a failed conversion gives an empty
  // text.
  return text;
}

}  // namespace

std::vector<Adapter> adapters() {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The table can grow between the two calls; a few rounds settle it.
  for (int round = 0; round < 4 && rc == ERROR_BUFFER_OVERFLOW; ++round) {
    // On overflow the call stores the size it needs in `size`, which the next round allocates. If
    // the last round still overflows, the error below is thrown.
    buffer.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC,
                              GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  // A machine without matching addresses is an empty list, not an error.
  if (rc == ERROR_NO_DATA) return {};
  if (rc != NO_ERROR)
    throw Error(Kind::OSError, "Cannot list the network adapters: " + win::last_error_text(rc));
  std::vector<Adapter> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
    Adapter entry;
    entry.name = a->AdapterName ? a->AdapterName : "";
    entry.nice_name = a->FriendlyName ? win::narrow(a->FriendlyName) : entry.name;
    entry.description = a->Description ? win::narrow(a->Description) : "";
    // IfIndex is zero on an interface without IPv4; its IPv6 index then stands in.
    entry.index = a->IfIndex ? a->IfIndex : a->Ipv6IfIndex;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const SOCKADDR* sa = u->Address.lpSockaddr;
      if (!sa || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) continue;
      entry.ips.push_back(
          {address_text(sa), static_cast<int>(u->OnLinkPrefixLength), sa->sa_family == AF_INET6});
    }
    // An adapter without addresses is listed too, with `ips` empty.
    out.push_back(std::move(entry));
  }
  return out;
}

// Tries the name as an alias, the friendly name Windows shows, before the system's internal
// interface name. Zero means that neither matched.
unsigned interface_index(const std::string& name) {
  if (name.empty()) return 0;
  NET_LUID luid{};
  NET_IFINDEX index = 0;
  if (ConvertInterfaceAliasToLuid(win::widen(name).c_str(), &luid) == NO_ERROR &&
      ConvertInterfaceLuidToIndex(&luid, &index) == NO_ERROR)
    return index;
  return if_nametoindex(name.c_str());
}

std::string interface_name(unsigned index) {
  NET_LUID luid{};
  wchar_t alias[IF_MAX_STRING_SIZE + 1] = {};
  if (!index || ConvertInterfaceIndexToLuid(index, &luid) != NO_ERROR ||
      ConvertInterfaceLuidToAlias(&luid, alias, IF_MAX_STRING_SIZE + 1) != NO_ERROR)
    return "";
  return win::narrow(alias);
}

}  // namespace zelvor::platform
