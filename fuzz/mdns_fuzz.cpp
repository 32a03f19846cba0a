// mDNS packets as any host on the network may send them: decoded, encoded again (which must decode to the
// same message), and fed to the browser through a transport that hands out the input as datagrams, so the
// announcement assembly and the pair-record matchers see whatever arrives.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "ios/discovery/bonjour.h"
#include "ios/discovery/discovery.h"
#include "ios/discovery/dns.h"
#include "ios/discovery/transport.h"
#include "platform/error.h"

using namespace zelvor;
using namespace zelvor::ios;

namespace {

// The input split at 0xFF 0xFE 0xFD markers into datagrams; the browse ends, as if cancelled, when they run
// out.
class FeedTransport : public discovery::Transport {
 public:
  FeedTransport(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  void send(const io::Bytes&) override {}
  std::optional<discovery::Datagram> receive(io::Deadline, const io::CancelPtr&) override {
    if (at_ >= size_) throw io::cancelled_error();
    std::size_t end = at_;
    while (end + 2 < size_ && !(data_[end] == 0xFF && data_[end + 1] == 0xFE && data_[end + 2] == 0xFD))
      ++end;
    if (end + 2 >= size_) end = size_;
    discovery::Datagram d;
    d.data.assign(data_ + at_, data_ + end);
    d.iface = "lo";
    at_ = end == size_ ? size_ : end + 3;
    return d;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_, at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  io::Bytes packet(data, data + size);
  try {
    auto message = dns::decode(packet);
    auto again = dns::decode(dns::encode(message));
    if (again.questions.size() != message.questions.size() ||
        again.answers.size() != message.answers.size() ||
        again.additionals.size() != message.additionals.size())
      __builtin_trap();
  } catch (const Error&) {
  }
  FeedTransport transport(data, size);
  const std::vector<std::pair<std::string, io::Bytes>> irks{{"record", io::Bytes(16, 0x42)}};
  try {
    discovery::browse(
        transport, {"_remotepairing._tcp.local.", "_apple-mobdev2._tcp.local."},
        io::after(std::chrono::seconds(5)),
        [&](const discovery::Announcement& a) {
          (void)discovery::match_remote_pair_record(a, irks);
          (void)discovery::mobdev2_matches(a, "aa:bb:cc:dd:ee:ff", "HOST-ID");
          return true;
        },
        nullptr,
        discovery::BrowseTiming{std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                                std::chrono::milliseconds(0)});
  } catch (const Error&) {
  }
  return 0;
}
