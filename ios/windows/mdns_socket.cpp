// The mDNS sockets on Windows: one per address family, bound to 5353 beside Apple's Bonjour service and
// joined to the group on every multicast interface; the interface of each datagram comes from its packet
// information (WSARecvMsg).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <mswsock.h>

#include <map>
#include <set>
#include <thread>
#include <vector>

#include "ios/discovery/dns.h"
#include "ios/discovery/transport.h"
#include "platform/adapters.h"
#include "platform/error.h"

namespace zelvor::ios::discovery {

namespace {

// Keeps the two mDNS sockets behind Transport, from the adapter list to the received Datagram. The
// constructor reads the adapters once, and the group joins and send both walk that same list. One
// family may fail to open: INVALID_SOCKET then marks it, and the other carries the traffic alone.
// receive polls the open sockets and hands a readable one to read_one, which adds the interface.
// Winsock starts with the first udp_socket call, before any other socket function runs.
struct WinsockStart {
  WinsockStart() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
};

// A function-local static is constructed once, even when several threads arrive together.
void start_winsock() { static WinsockStart started; }

struct Interfaces {
  std::vector<in_addr> v4;
  std::vector<unsigned> v6;
};

// Takes at most one IPv4 address and one IPv6 index from each usable adapter: two IPv4 and three
// IPv6 addresses on one adapter still give one entry in each list, so a query goes out once per
// family there. If the table cannot be read, both lists stay empty and nothing is joined or sent.
Interfaces multicast_interfaces() {
  Interfaces out;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // On overflow the call writes the size it needs into `size`, and the next round allocates that
  // much. The table can grow between two calls, hence up to four rounds.
  for (int round = 0; round < 4 && rc == ERROR_BUFFER_OVERFLOW; ++round) {
    buffer.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_DNS_SERVER, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (rc != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK ||
        (a->Flags & IP_ADAPTER_NO_MULTICAST))
      continue;
    bool have_v4 = false, have_v6 = false;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const SOCKADDR* sa = u->Address.lpSockaddr;
      if (sa->sa_family == AF_INET && !have_v4) {
        out.v4.push_back(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
        // IPv4 multicast names its interface by address, IPv6 by index, so the lists hold
        // different things. An Ipv6IfIndex of 0 means the adapter has no IPv6.
        have_v4 = true;
      } else if (sa->sa_family == AF_INET6 && !have_v6 && a->Ipv6IfIndex) {
        out.v6.push_back(a->Ipv6IfIndex);
        have_v6 = true;
      }
    }
  }
  return out;
}

SOCKET udp_socket(int family) {
  start_winsock();
  SOCKET s = ::socket(family, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) throw Error(Kind::OSError, "Cannot open a UDP socket.");
  // Nonblocking, so a read after the poll returns at once even if the datagram is gone by then.
  u_long nonblocking = 1;
  ioctlsocket(s, FIONBIO, &nonblocking);
  return s;
}

// The size passed to Winsock is that of T, so callers spell out DWORD{1} to give the option its
// expected width. The result is ignored.
template <class T>
void option(SOCKET s, int level, int name, T value) {
  ::setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value);
}

// Resets the handle, so a second call does nothing and the INVALID_SOCKET tests elsewhere see the
// socket as absent.
void close_socket(SOCKET& s) {
  if (s != INVALID_SOCKET) ::closesocket(s);
  s = INVALID_SOCKET;
}

// Waits for a readable socket in short slices, so that a cancellation is seen within 50 ms.
int wait_readable(WSAPOLLFD* fds, ULONG n, io::Deadline deadline, const io::CancelPtr& cancel) {
  // The time left is computed afresh in each round: 120 ms goes as slices of about 50, 50 and 20.
  // Cancellation is tested before the deadline, so it wins when both apply. With less than 1 ms
  // left, the result is 0 without a poll.
  for (;;) {
    if (cancel && cancel->cancelled()) throw io::cancelled_error();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - io::Clock::now()).count();
    if (left <= 0) return 0;
    int slice = static_cast<int>(std::min<long long>(left, 50));
    int r = WSAPoll(fds, n, slice);
    if (r > 0) return r;
  }
}

class Multicast : public Transport {
 public:
  Multicast() {
    ifs_ = multicast_interfaces();
    // Each family has its own try block, so a failure in one closes that socket and leaves the
    // other family usable.
    try {
      v4_ = udp_socket(AF_INET);
      // The result decides how send builds its packets: when it is false, they go through
      // dns::with_unicast_response first.
      shared_v4_ = bind_mdns_port(static_cast<int>(v4_), AF_INET);
      option(v4_, IPPROTO_IP, IP_PKTINFO, DWORD{1});
      option(v4_, IPPROTO_IP, IP_MULTICAST_TTL, DWORD{255});
      // Membership belongs to an interface, so the group is joined once for each address. A join
      // that fails does not stop the rest.
      for (const auto& a : ifs_.v4) {
        ip_mreq m{};
        inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
        m.imr_interface = a;
        ::setsockopt(v4_, IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&m), sizeof m);
      }
    } catch (const Error&) {
      close_socket(v4_);
    }
    try {
      v6_ = udp_socket(AF_INET6);
      // Must come before the bind, because the option cannot change on a bound socket.
      option(v6_, IPPROTO_IPV6, IPV6_V6ONLY, DWORD{1});
      shared_v6_ = bind_mdns_port(static_cast<int>(v6_), AF_INET6);
      option(v6_, IPPROTO_IPV6, IPV6_PKTINFO, DWORD{1});
      option(v6_, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, DWORD{255});
      for (unsigned index : ifs_.v6) {
        ipv6_mreq m{};
        inet_pton(AF_INET6, "ff02::fb", &m.ipv6mr_multiaddr);
        m.ipv6mr_interface = index;
        ::setsockopt(v6_, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&m), sizeof m);
      }
    } catch (const Error&) {
      close_socket(v6_);
    }
    if (v4_ == INVALID_SOCKET && v6_ == INVALID_SOCKET)
      throw Error(Kind::OSError, "Cannot open a socket for Bonjour.");
    // WSARecvMsg has to be looked up at run time through an open socket, and either family's will
    // do. If the lookup fails, recvmsg_ stays null and read_one uses plain recv.
    SOCKET any = v4_ != INVALID_SOCKET ? v4_ : v6_;
    GUID guid = WSAID_WSARECVMSG;
    DWORD bytes = 0;
    WSAIoctl(any, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &recvmsg_, sizeof recvmsg_, &bytes,
             nullptr, nullptr);
  }
  ~Multicast() override {
    close_socket(v4_);
    close_socket(v6_);
  }

  void send(const io::Bytes& packet) override {
    if (v4_ != INVALID_SOCKET) {
      io::Bytes p = shared_v4_ ? packet : dns::with_unicast_response(packet);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(MDNS_PORT);
      inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
      // One socket serves all interfaces, so the outgoing one is chosen again before each sendto;
      // otherwise every copy would leave by the same interface. A failed send does not keep the
      // packet from the other interfaces.
      for (const auto& a : ifs_.v4) {
        ::setsockopt(v4_, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&a), sizeof a);
        ::sendto(v4_, reinterpret_cast<const char*>(p.data()), static_cast<int>(p.size()), 0,
                 reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
    }
    if (v6_ != INVALID_SOCKET) {
      io::Bytes p = shared_v6_ ? packet : dns::with_unicast_response(packet);
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_port = htons(MDNS_PORT);
      inet_pton(AF_INET6, "ff02::fb", &to.sin6_addr);
      for (unsigned index : ifs_.v6) {
        option(v6_, IPPROTO_IPV6, IPV6_MULTICAST_IF, DWORD{index});
        // ff02::fb is a link-local group and exists on every link, so the scope must name the one
        // meant.
        to.sin6_scope_id = index;
        ::sendto(v6_, reinterpret_cast<const char*>(p.data()), static_cast<int>(p.size()), 0,
                 reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
    }
  }

  std::optional<Datagram> receive(io::Deadline deadline, const io::CancelPtr& cancel) override {
    // Returns one datagram per call; what else has arrived stays in the socket buffers for the
    // next call. A failed read goes round again, and since the deadline is a point in time, that
    // does not lengthen the wait.
    for (;;) {
      WSAPOLLFD fds[2];
      ULONG n = 0;
      // Open sockets are packed to the front, so n is 1 or 2; the constructor throws when neither
      // opened.
      if (v4_ != INVALID_SOCKET) fds[n++] = {v4_, POLLRDNORM, 0};
      if (v6_ != INVALID_SOCKET) fds[n++] = {v6_, POLLRDNORM, 0};
      if (wait_readable(fds, n, deadline, cancel) <= 0) return std::nullopt;
      for (ULONG i = 0; i < n; ++i)
        if (fds[i].revents & POLLRDNORM)
          if (auto d = read_one(fds[i].fd)) return d;
    }
  }

 private:
  std::optional<Datagram> read_one(SOCKET s) {
    Datagram d;
    d.data.resize(9000);
    // Without WSARecvMsg the data still arrives, but the interface fields keep their defaults.
    if (!recvmsg_) {
      int n = ::recv(s, reinterpret_cast<char*>(d.data.data()), static_cast<int>(d.data.size()), 0);
      if (n < 0) return std::nullopt;
      d.data.resize(static_cast<std::size_t>(n));
      return d;
    }
    sockaddr_storage from{};
    WSABUF buf{static_cast<ULONG>(d.data.size()), reinterpret_cast<char*>(d.data.data())};
    char control[256];
    WSAMSG msg{};
    msg.name = reinterpret_cast<sockaddr*>(&from);
    msg.namelen = sizeof from;
    msg.lpBuffers = &buf;
    msg.dwBufferCount = 1;
    msg.Control = {sizeof control, control};
    DWORD got = 0;
    // Also fails for a datagram longer than the 9000-byte buffer, which is then dropped rather
    // than passed on cut short.
    if (recvmsg_(s, &msg, &got, nullptr, nullptr) != 0) return std::nullopt;
    d.data.resize(got);
    for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg); c; c = WSA_CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
        d.iface_index = reinterpret_cast<const IN_PKTINFO*>(WSA_CMSG_DATA(c))->ipi_ifindex;
      if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO)
        d.iface_index = reinterpret_cast<const IN6_PKTINFO*>(WSA_CMSG_DATA(c))->ipi6_ifindex;
    }
    // The name is looked up once per index and then kept, an empty name included. The map has no
    // lock, so receive must not run on two threads at once.
    if (d.iface_index) {
      auto it = names_.find(d.iface_index);
      if (it == names_.end())
        it = names_.emplace(d.iface_index, platform::interface_name(d.iface_index)).first;
      d.iface = it->second;
    }
    return d;
  }

  Interfaces ifs_;
  SOCKET v4_ = INVALID_SOCKET, v6_ = INVALID_SOCKET;
  bool shared_v4_ = false, shared_v6_ = false;
  LPFN_WSARECVMSG recvmsg_ = nullptr;
  std::map<unsigned, std::string> names_;
};

}  // namespace

TransportPtr open_multicast_transport() { return std::make_unique<Multicast>(); }

}  // namespace zelvor::ios::discovery
