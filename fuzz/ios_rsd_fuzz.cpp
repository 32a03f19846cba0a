// The phone's side of service discovery: HTTP/2 frames (split as they come), then the whole handshake
// against what the input says the phone answers.
#include <cstddef>
#include <cstdint>

#include "fuzz/ios_fuzz_streams.h"
#include "ios/rsd/http2.h"
#include "ios/rsd/rsd.h"
#include "platform/error.h"

using namespace zelvor;
using namespace zelvor::ios;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  H2Reader frames;
  if (size > 0 && data[0] == 'P') frames.expect_preface();
  try {
    for (std::size_t at = 0; at < size; at += 97) {
      frames.feed(data + at, std::min<std::size_t>(97, size - at));
      while (auto f = frames.next()) (void)h2_encode(*f);
    }
  } catch (const Error&) {
  }
  fuzz::MemoryByteStream phone(data, size);
  try {
    RsdInfo info = rsd_handshake(phone, std::chrono::seconds(5));
    for (const auto& [name, service] : info.services) (void)info.port_of(name);
  } catch (const Error&) {
  }
  return 0;
}
