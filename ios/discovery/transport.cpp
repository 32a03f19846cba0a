#include "ios/discovery/transport.h"

#include <algorithm>
#include <thread>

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

}  // namespace zelvor::ios::discovery
