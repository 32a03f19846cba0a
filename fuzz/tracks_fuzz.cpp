// GPX and KML text as a user's file gives it: any failure must be a clean exception.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/tracks.h"
#include "platform/error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    zelvor::parse_track(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const zelvor::Error&) {
  }
  return 0;
}
