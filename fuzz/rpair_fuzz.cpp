// What a phone sends during RemotePairing: TLV8 items, OPACK values (decoded, encoded again, decoded to the
// same value) and the RPPairing frames of the control channel, read from a stream in uneven pieces.
#include <cstddef>
#include <cstdint>

#include "fuzz/ios_fuzz_streams.h"
#include "ios/rpair/opack.h"
#include "ios/rpair/rppairing.h"
#include "ios/rpair/tlv8.h"
#include "platform/error.h"

using namespace zelvor;
using namespace zelvor::ios;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  io::Bytes bytes(data, data + size);
  try {
    auto tlv = rpair::Tlv8::decode(bytes);
    (void)tlv.state();
    (void)tlv.get(rpair::Tlv::ENCRYPTED_DATA);
    auto again = rpair::Tlv8::decode(tlv.encode());
    if (again.get(rpair::Tlv::PUBLIC_KEY) != tlv.get(rpair::Tlv::PUBLIC_KEY)) __builtin_trap();
  } catch (const Error&) {
  }
  try {
    auto value = rpair::opack_decode(bytes);
    auto once = rpair::opack_encode(value);
    if (rpair::opack_encode(rpair::opack_decode(once)) != once) __builtin_trap();
  } catch (const Error&) {
  }
  fuzz::MemoryStream stream(data, size);
  try {
    for (int i = 0; i < 64; ++i) (void)rpair::rppairing_read(stream, io::NO_DEADLINE);
  } catch (const Error&) {
  }
  return 0;
}
