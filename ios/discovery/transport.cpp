#include "ios/discovery/transport.h"

#include <algorithm>
#include <thread>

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
      std::this_thread::sleep_for(std::min<io::Clock::duration>(deadline - now, std::chrono::milliseconds(20)));
    }
  }
};

}  // namespace

TransportPtr silent_transport() { return std::make_unique<Silent>(); }

TransportPtr open_loopback_transport(const std::string& address, std::uint16_t port) {
  auto v4 = platform::parse_ipv4(address);
  if (!v4 || (*v4 >> 24) != 127) throw value_error("A loopback Bonjour responder must be on 127.0.0.0/8.");
  return loopback_socket_transport(*v4, port);
}

}  // namespace zelvor::ios::discovery
