// XPC messages as a phone sends them inside HTTP/2 DATA frames: split into messages, decoded, encoded
// again (which must give the same bytes twice), and read as the phone's service list.
#include <cstddef>
#include <cstdint>

#include "ios/rsd/rsd.h"
#include "ios/rsd/xpc.h"
#include "platform/error.h"

using namespace zelvor;
using namespace zelvor::ios;

namespace {

void check_round_trip(const XpcValue& v) {
  XpcBytes once = xpc_encode_payload(v);
  XpcBytes twice = xpc_encode_payload(xpc_decode_payload(once.data(), once.size()));
  if (once != twice) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    check_round_trip(xpc_decode_payload(data, size));
  } catch (const Error&) {
  }
  XpcReader reader;
  std::size_t half = size / 2;
  try {
    reader.feed(data, half);
    for (int round = 0; round < 2; ++round) {
      while (auto m = reader.next()) {
        if (!m->payload) continue;
        check_round_trip(*m->payload);
        try {
          RsdInfo info = rsd_parse_peer_info(*m->payload);
          (void)info.udid();
          (void)info.os_version();
        } catch (const Error&) {
        }
      }
      reader.feed(data + half, size - half);
    }
  } catch (const Error&) {
  }
  return 0;
}
