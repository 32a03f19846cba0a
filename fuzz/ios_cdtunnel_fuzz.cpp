// The tunnel's opening reply (CDTunnel frame with JSON) and the raw IPv6 packets that follow it.
#include <cstddef>
#include <cstdint>

#include "ios/tunnel/cdtunnel.h"
#include "platform/error.h"

using namespace zelvor;
using namespace zelvor::ios;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CdTunnelReader reader;
  Ipv6Splitter packets;
  try {
    reader.feed(data, size);
    if (auto reply = reader.next()) {
      try {
        CdTunnelParams p = cdtunnel_parse_reply(*reply);
        (void)cdtunnel_frame(cdtunnel_reply_json(p));
      } catch (const Error&) {
      }
      Bytes rest = reader.take_rest();
      packets.feed(rest.data(), rest.size());
    } else {
      packets.feed(data, size);
    }
    while (auto packet = packets.next()) (void)packet->size();
  } catch (const Error&) {
  }
  return 0;
}
