// Property lists as a phone, usbmuxd or a download gives them (XML or binary, alone or in 4-byte-length
// frames): parsed, walked through every getter, written back. Any failure must be a clean exception.
#include <cstddef>
#include <cstdint>

#include "fuzz/ios_fuzz_streams.h"
#include "ios/plist/plist.h"
#include "platform/error.h"

using namespace zelvor;
using namespace zelvor::ios;

namespace {

void walk(plist::View v) {
  (void)v.as_string();
  (void)v.as_integer();
  (void)v.as_bool();
  (void)v.as_real();
  (void)v.as_data();
  (void)v.as_uid();
  for (const auto& e : v.elements()) walk(e);
  for (const auto& [k, e] : v.items()) {
    (void)v.get(k);
    walk(e);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    plist::Plist p = plist::Plist::parse(data, size);
    walk(p.view());
    (void)p.view().to_json().dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
    plist::Plist copy = p;
    (void)copy.to_xml();
    (void)plist::Plist::parse(p.to_binary());
  } catch (const Error&) {
  }
  fuzz::MemoryStream s(data, size);
  try {
    for (int i = 0; i < 16; ++i) walk(plist::receive(s, io::NO_DEADLINE, 1u << 20).view());
  } catch (const Error&) {
  }
  return 0;
}
