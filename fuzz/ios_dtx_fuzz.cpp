// DTX from the instruments service: fragments joined into messages (fed in pieces of varying size), their
// arguments and archived payloads decoded.
#include <cstddef>
#include <cstdint>

#include "ios/dtx/archiver.h"
#include "ios/dtx/dtx.h"
#include "platform/error.h"

using namespace zelvor;
using namespace zelvor::ios;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    (void)dtx_decode_aux(data, size);
  } catch (const Error&) {
  }
  DtxReader reader;
  std::size_t piece = size > 0 ? 1 + data[0] % 64 : 1;
  try {
    for (std::size_t at = 0; at < size; at += piece) {
      reader.feed(data + at, std::min(piece, size - at));
      while (auto m = reader.next()) {
        try {
          (void)m->payload_object();
        } catch (const Error&) {
        }
        for (const auto& a : m->aux)
          if (const auto* b = std::get_if<std::vector<std::uint8_t>>(&a.value)) {
            try {
              (void)ns_unarchive(*b);
            } catch (const Error&) {
            }
          }
        (void)dtx_encode(*m);
      }
    }
  } catch (const Error&) {
  }
  return 0;
}
