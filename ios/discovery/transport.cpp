/*
 * Provides the two transports that stay off the network, one that hears nothing and one that talks
 * to a responder on this machine, and binds UDP sockets for multicast DNS. Both receive loops look
 * at cancellation before the deadline, so a cancelled call throws even when its time is already
 * up. A receive that merely runs out of time returns nothing.
 */
#include "ios/discovery/transport.h"

#include <algorithm>
#include <thread>

#include "ios/io/socket_os.h"
#include "platform/error.h"
#include "platform/ip_text.h"

namespace zelvor::ios::discovery {

namespace {

class Silent : public Transport {
 public:
  void send(const io::Bytes&) override {}
  std::optional<Datagram> receive(io::Deadline deadline, const io::CancelPtr& cancel) override {
    for (;;) {
      if (cancel && cancel->cancelled()) throw io::cancelled_error();
      auto now = io::Clock::now();
      if (now >= deadline) return std::nullopt;
      // Sleeps in slices of at most 20 ms, because that is how soon a cancellation can be noticed
      // here; the last slice is cut to end at the deadline.
      std::this_thread::sleep_for(
          std::min<io::Clock::duration>(deadline - now, std::chrono::milliseconds(20)));
    }
  }
};

}  // namespace

// Returns true when the socket got MDNS_PORT and false when it had to take a port chosen by the
// system; it throws when neither works. The reuse options must be set before binding, as they let
// the port be shared with another responder on this machine.
bool bind_mdns_port(int socket, int family) {
  int one = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
#ifdef SO_REUSEPORT
  ::setsockopt(socket, SOL_SOCKET, SO_REUSEPORT, reinterpret_cast<const char*>(&one), sizeof one);
#endif
  auto try_bind = [&](std::uint16_t port) {
    if (family == AF_INET) {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      sa.sin_addr.s_addr = htonl(INADDR_ANY);
      return ::bind(socket, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    sa.sin6_addr = in6addr_any;
    return ::bind(socket, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  };
  if (try_bind(MDNS_PORT)) return true;
  if (!try_bind(0)) throw Error(Kind::OSError, "Cannot bind a UDP socket: " + io::socket_failure().text);
  return false;
}

namespace {

// Unicast to a responder on this machine from a socket on 127.0.0.1; the replies come back to it.
class Loopback : public Transport {
 public:
  Loopback(std::uint32_t address, std::uint16_t port) {
    to_.sin_family = AF_INET;
    to_.sin_port = htons(port);
    to_.sin_addr.s_addr = htonl(address);
    // Windows needs its socket library started before the first socket is opened.
    io::start_sockets();
    socket_ = io::open_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (socket_ == io::NO_SOCKET)
      throw Error(Kind::OSError, "Cannot open a UDP socket: " + io::socket_failure().text);
    io::set_nonblocking(socket_);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
      // The reason is read before closing, which could overwrite it. The socket is closed by hand
      // because a destructor does not run when its constructor throws.
      std::string why = io::socket_failure().text;
      io::close_socket(socket_);
      throw Error(Kind::OSError, "Cannot bind a UDP socket: " + why);
    }
  }
  ~Loopback() override { io::close_socket(socket_); }

  void send(const io::Bytes& packet) override {
    (void)::sendto(socket_, reinterpret_cast<const char*>(packet.data()), static_cast<int>(packet.size()), 0,
                   reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
  }

  std::optional<Datagram> receive(io::Deadline deadline, const io::CancelPtr& cancel) override {
    for (;;) {
      if (cancel && cancel->cancelled()) throw io::cancelled_error();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - io::Clock::now()).count();
      io::SocketWait w[2] = {{socket_, io::CAN_READ, 0},
                             {cancel ? cancel->wait_fd() : io::NO_SOCKET, io::CAN_READ, 0}};
      // The cast to milliseconds cuts off the fraction, so one is added: with 0.4 ms left the wait
      // is 1 ms, not a spin of zero waits. The cap keeps the value within an int.
      io::wait_sockets(w, 2, left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 60'000)));
      // Cancellation wins over a datagram that arrived at the same time.
      if (w[1].ready) throw io::cancelled_error();
      if (w[0].ready) {
        Datagram d;
        d.data.resize(9000);
        auto n = ::recv(socket_, reinterpret_cast<char*>(d.data.data()), static_cast<int>(d.data.size()), 0);
        if (n >= 0) {
          d.data.resize(static_cast<std::size_t>(n));
#ifdef _WIN32
          d.iface = "Loopback";
#else
          d.iface = "lo";
#endif
          return d;
        }
      }
      // Tested after the read, so a datagram already waiting is delivered even when the deadline
      // has passed.
      if (io::Clock::now() >= deadline) return std::nullopt;
    }
  }

 private:
  int socket_ = io::NO_SOCKET;
  sockaddr_in to_{};
};

}  // namespace

TransportPtr silent_transport() { return std::make_unique<Silent>(); }

TransportPtr open_loopback_transport(const std::string& address, std::uint16_t port) {
  auto v4 = platform::parse_ipv4(address);
  if (!v4 || (*v4 >> 24) != 127) throw value_error("A loopback Bonjour responder must be on 127.0.0.0/8.");
  return std::make_unique<Loopback>(*v4, port);
}

}  // namespace zelvor::ios::discovery
