// Personalisation tickets: the signing server's reply (first byte 0), a ticket request built from a
// damaged build manifest (1) or from damaged identifiers of the phone (2).
#include <cstddef>
#include <cstdint>
#include <string>

#include "ios/ddi/tss.h"
#include "platform/error.h"

using namespace zelvor;
using namespace zelvor::ios;

namespace {

// A fixed, well-formed manifest for the case that fuzzes the identifiers instead. Its board 0x0C
// and chip 0x8110 are the values phone() sets, so change them in both places together.
const char* const MANIFEST = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>BuildIdentities</key><array><dict>
<key>ApBoardID</key><string>0x0C</string><key>ApChipID</key><string>0x8110</string>
<key>Manifest</key><dict>
<key>LoadableTrustCache</key><dict><key>Digest</key><data>TFRD</data><key>Info</key><dict>
<key>RestoreRequestRules</key><array><dict><key>Actions</key><dict><key>EPRO</key><true/></dict>
<key>Conditions</key><dict><key>ApCurrentProductionMode</key><true/></dict></dict></array></dict>
<key>Trusted</key><true/></dict>
<key>PersonalizedDMG</key><dict><key>Digest</key><data>SY3r</data><key>Info</key><dict/>
<key>Name</key><string>DeveloperDiskImage</string><key>Trusted</key><true/></dict>
</dict></dict></array></dict></plist>)";

// Builds a fresh phone on each call, so the case that overwrites the identifiers leaves nothing
// behind for the next input.
ddi::PersonalizationInfo phone() {
  ddi::PersonalizationInfo info;
  info.board_id = 0x0C;
  info.chip_id = 0x8110;
  info.ecid = 0x1A2D3E0C91802E;
  info.nonce = io::Bytes(32, 0x6e);
  info.identifiers.set("Ap,ProductType", "iPhone14,2");
  return info;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t* rest = data + 1;
  std::size_t n = size - 1;
  try {
    // The remainder folds all byte values onto three cases: 0 and 3 both pick the reply, 200 picks
    // the identifiers (200 % 3 = 2).
    switch (data[0] % 3) {
      // The length is passed along with the pointer, so NUL bytes inside the input stay in the
      // reply.
      case 0:
        (void)ddi::parse_tss_response(std::string(reinterpret_cast<const char*>(rest), n));
        break;
      case 1:
        (void)ddi::build_tss_request(plist::Plist::parse(rest, n), phone(), "U").to_xml();
        break;
      default: {
        auto info = phone();
        // Only the identifiers come from the input; board, chip, ECID and nonce keep the fixed
        // values.
        info.identifiers = plist::Plist::parse(rest, n);
        (void)ddi::build_tss_request(plist::Plist::parse(std::string(MANIFEST)), info, "U").to_xml();
        break;
      }
    }
  } catch (const Error&) {
  }
  return 0;
}
