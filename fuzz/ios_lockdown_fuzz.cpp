// What lockdownd (first byte even) or the image mounter (odd) answers, frame after frame: every reply is
// read by the code that reads it from a phone.
#include <cstddef>
#include <cstdint>

#include "fuzz/ios_fuzz_streams.h"
#include "ios/ddi/personalized.h"
#include "ios/lockdown/lockdown.h"
#include "platform/error.h"

using namespace zelvor;
using namespace zelvor::ios;

namespace {

// Runs one call and drops its Error, so a failed exchange does not keep the later ones from
// running. Any other exception type passes through and ends the fuzz run.
template <class F>
void attempt(F&& f) {
  try {
    f();
  } catch (const Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte only picks the branch and is not part of the stream, so a one-byte input gives
  // the client or the mounter a stream that ends at once.
  if (data[0] % 2 == 0) {
    lockdown::Options o;
    o.autopair = false;
    o.store.ask_usbmuxd = false;
    o.store.own_folder = "/nonexistent/zelvor-fuzz/own";
    o.store.platform_folder = "/nonexistent/zelvor-fuzz/platform";
    // The callback ignores the port it is given: each connection it makes ends at its first read.
    lockdown::LockdownClient client(
        std::make_unique<fuzz::MemoryStream>(data + 1, size - 1),
        [](std::uint16_t) { return std::make_unique<fuzz::MemoryStream>(nullptr, 0); }, "", o);
    // These calls read from one stream, each going on where the last stopped, so their order
    // decides which input bytes each one sees.
    attempt([&] { client.handshake(); });
    attempt([&] { (void)client.query_type(); });
    attempt([&] { (void)client.get_value().view().to_json(); });
    attempt([&] { (void)client.developer_mode_status(); });
    attempt([&] { (void)client.start_service("com.apple.mobile.mobile_image_mounter"); });
    attempt([&] { (void)client.product_version(); });
  } else {
    ddi::PersonalizedMounter m(std::make_unique<fuzz::MemoryStream>(data + 1, size - 1),
                               std::chrono::seconds(5));
    attempt([&] { (void)m.query_personalization_identifiers().view().to_json(); });
    attempt([&] { (void)m.query_nonce(); });
    attempt([&] { (void)m.query_personalization_manifest(io::Bytes(48, 1)); });
    attempt([&] { m.upload(io::Bytes(64, 2), io::Bytes(16, 3)); });
    attempt([&] { m.mount(io::Bytes(16, 3), io::Bytes(16, 4)); });
  }
  return 0;
}
