// The mDNS sockets on POSIX: one per address family, bound to 5353 beside avahi and joined to the group on
// every multicast interface; the interface of each datagram comes from its packet information.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "ios/discovery/dns.h"
#include "ios/discovery/transport.h"
#include "platform/adapters.h"
#include "platform/error.h"

namespace zelvor::ios::discovery {

namespace {

// Rounds up by a millisecond so that a wait with a fraction left does not become a busy loop; a
// passed deadline gives 0, which only looks. Waits over a minute are split by the loop in receive.
int poll_ms(io::Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - io::Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left + 1, 60'000));
}

struct Interfaces {
  std::vector<in_addr> v4;   // one address per IPv4 interface
  std::vector<unsigned> v6;  // indexes of IPv6 interfaces
};

// Up, multicast-capable, not loopback.
Interfaces multicast_interfaces() {
  Interfaces out;
  ifaddrs* list = nullptr;
  // On failure both lists stay empty: the sockets can still open, but no group is joined and
  // nothing is sent.
  if (::getifaddrs(&list) != 0) return out;
  // getifaddrs lists one entry per address, so an interface with two addresses appears twice.
  // These sets keep the first entry only, which avoids double joins and double sends.
  std::set<std::string> v4_names;
  std::set<unsigned> v6_seen;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr.
    if (!i->ifa_addr || !i->ifa_name) continue;
    unsigned flags = i->ifa_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_MULTICAST) || (flags & IFF_LOOPBACK)) continue;
    if (i->ifa_addr->sa_family == AF_INET && v4_names.insert(i->ifa_name).second) {
      out.v4.push_back(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      unsigned index = ::if_nametoindex(i->ifa_name);
      // Index 0 means that the name could not be resolved.
      if (index && v6_seen.insert(index).second) out.v6.push_back(index);
    }
  }
  ::freeifaddrs(list);
  return out;
}

// Non-blocking because a datagram that poll announced may be gone by the time it is read; recvmsg
// then fails at once instead of hanging.
int udp_socket(int family) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw Error(Kind::OSError, std::string("Cannot open a UDP socket: ") + std::strerror(errno));
  return fd;
}

// The type of value sets the length handed to the kernel, which is why callers cast to the exact
// type an option expects. Failures are ignored and leave the option at its previous value.
template <class T>
void option(int fd, int level, int name, T value) {
  ::setsockopt(fd, level, name, &value, sizeof value);
}

// Works with either address family alone. A descriptor of -1 marks a family that could not be set
// up: send skips it and poll ignores it.
class Multicast : public Transport {
 public:
  Multicast() {
    ifs_ = multicast_interfaces();
    // Each family has its own try block, so a host without IPv6 still gets a working IPv4 socket,
    // and the reverse.
    try {
      v4_ = udp_socket(AF_INET);
      shared_v4_ = bind_mdns_port(v4_, AF_INET);
      // Asks the kernel to attach the arrival interface to each datagram, which read_one picks
      // out.
      option(v4_, IPPROTO_IP, IP_PKTINFO, 1);
      option(v4_, IPPROTO_IP, IP_MULTICAST_TTL, static_cast<unsigned char>(255));
      // Lets other sockets on this same host hear the packets as well.
      option(v4_, IPPROTO_IP, IP_MULTICAST_LOOP, static_cast<unsigned char>(1));
      // Membership belongs to an interface, not to the socket as a whole, so each one is joined
      // separately. A failed join only loses that interface.
      for (const auto& a : ifs_.v4) {
        ip_mreq m{};
        m.imr_multiaddr.s_addr = inet_addr("224.0.0.251");
        m.imr_interface = a;
        ::setsockopt(v4_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
      }
    } catch (const Error&) {
      close_fd(v4_);
    }
    try {
      v6_ = udp_socket(AF_INET6);
      // Has to come before the bind: a dual-stack IPv6 socket would also claim the IPv4 side of
      // the port, which the first socket already holds.
      option(v6_, IPPROTO_IPV6, IPV6_V6ONLY, 1);
      shared_v6_ = bind_mdns_port(v6_, AF_INET6);
      option(v6_, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
      option(v6_, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 255);
      for (unsigned index : ifs_.v6) {
        ipv6_mreq m{};
        ::inet_pton(AF_INET6, "ff02::fb", &m.ipv6mr_multiaddr);
        m.ipv6mr_interface = index;
        ::setsockopt(v6_, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m);
      }
    } catch (const Error&) {
      close_fd(v6_);
    }
    // A throwing constructor skips the destructor, but both descriptors have already been closed
    // by the handlers above.
    if (v4_ < 0 && v6_ < 0) throw Error(Kind::OSError, "Cannot open a socket for Bonjour.");
  }
  ~Multicast() override {
    close_fd(v4_);
    close_fd(v6_);
  }

  void send(const io::Bytes& packet) override {
    // A socket that could not share 5353 asks for unicast replies (QU) to reach its own port.
    if (v4_ >= 0) {
      io::Bytes p = shared_v4_ ? packet : dns::with_unicast_response(packet);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(MDNS_PORT);
      to.sin_addr.s_addr = inet_addr("224.0.0.251");
      // The outgoing interface is a setting of the socket, so each change must be followed by its
      // own send. Send errors are ignored so that one dead interface does not silence the others.
      for (const auto& a : ifs_.v4) {
        ::setsockopt(v4_, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a);
        (void)::sendto(v4_, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
    }
    if (v6_ >= 0) {
      io::Bytes p = shared_v6_ ? packet : dns::with_unicast_response(packet);
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_port = htons(MDNS_PORT);
      ::inet_pton(AF_INET6, "ff02::fb", &to.sin6_addr);
      for (unsigned index : ifs_.v6) {
        option(v6_, IPPROTO_IPV6, IPV6_MULTICAST_IF, index);
        // ff02::fb is link-local and exists on every link, so the scope says which one is meant.
        to.sin6_scope_id = index;
        (void)::sendto(v6_, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
    }
  }

  // Returns one datagram per call, trying IPv4 before IPv6; others stay queued in the kernel for
  // the next call. An empty result means that the deadline passed.
  std::optional<Datagram> receive(io::Deadline deadline, const io::CancelPtr& cancel) override {
    for (;;) {
      if (cancel && cancel->cancelled()) throw io::cancelled_error();
      pollfd p[3] = {{v4_, POLLIN, 0}, {v6_, POLLIN, 0}, {cancel ? cancel->wait_fd() : -1, POLLIN, 0}};
      int r = ::poll(p, 3, poll_ms(deadline));
      // An interrupted poll falls through with revents still at their initial zero, so only the
      // deadline is checked before the next round.
      if (r < 0 && errno != EINTR)
        throw Error(Kind::OSError, std::string("poll failed: ") + std::strerror(errno));
      if (p[2].revents & POLLIN) throw io::cancelled_error();
      for (int i = 0; i < 2; ++i)
        if (p[i].revents & POLLIN)
          if (auto d = read_one(p[i].fd)) return d;
      // Checked after reading, so a datagram that is already waiting is delivered even when the
      // deadline has passed.
      if (io::Clock::now() >= deadline) return std::nullopt;
    }
  }

 private:
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  std::optional<Datagram> read_one(int fd) {
    Datagram d;
    // recvmsg cuts off anything longer than this buffer. The vector must not be resized until the
    // call is done, because iov points into it.
    d.data.resize(9000);
    sockaddr_storage from{};
    iovec iov{d.data.data(), d.data.size()};
    // Control messages are read in place as cmsghdr structures, so the raw buffer needs their
    // alignment.
    alignas(cmsghdr) char control[256];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd, &msg, 0);
    if (n < 0) return std::nullopt;
    d.data.resize(static_cast<std::size_t>(n));
    // One loop serves both families, matching level and type together because the type numbers are
    // only meaningful within a level.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
        d.iface_index = static_cast<unsigned>(reinterpret_cast<const in_pktinfo*>(CMSG_DATA(c))->ipi_ifindex);
      if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO)
        d.iface_index = reinterpret_cast<const in6_pktinfo*>(CMSG_DATA(c))->ipi6_ifindex;
    }
    if (d.iface_index) {
      // Each interface name is looked up once and then kept for the life of the transport.
      auto it = names_.find(d.iface_index);
      if (it == names_.end())
        it = names_.emplace(d.iface_index, platform::interface_name(d.iface_index)).first;
      d.iface = it->second;
    }
    return d;
  }

  // Taken once in the constructor; interfaces that come up later are neither joined nor sent on.
  Interfaces ifs_;
  int v4_ = -1, v6_ = -1;
  bool shared_v4_ = false, shared_v6_ = false;
  std::map<unsigned, std::string> names_;
};

}  // namespace

// Throws OSError when neither address family gives a usable socket.
TransportPtr open_multicast_transport() { return std::make_unique<Multicast>(); }

}  // namespace zelvor::ios::discovery
