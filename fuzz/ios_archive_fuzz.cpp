// Keyed archives (NSKeyedArchiver) as the instruments service returns them: decoded, and archived again.
#include <cstddef>
#include <cstdint>

#include "ios/dtx/archiver.h"
#include "platform/error.h"

using namespace zelvor;
using namespace zelvor::ios;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    XpcValue v = ns_unarchive(data, size);
    (void)ns_unarchive(ns_archive(v));
  } catch (const Error&) {
  }
  return 0;
}
