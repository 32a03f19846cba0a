#pragma once
// Personalisation tickets for the developer disk image of iOS 17 and later: the request to Apple's signing
// server, built from the build manifest's identity that matches the phone, and the reply.
#include <cstdint>
#include <functional>
#include <string>

#include "ios/plist/plist.h"

namespace zelvor::ios::ddi {

// What the phone tells us for its ticket (QueryNonce, QueryPersonalizationIdentifiers, UniqueChipID).
struct PersonalizationInfo {
  std::uint64_t board_id = 0;
  std::uint64_t chip_id = 0;
  std::uint64_t ecid = 0;
  io::Bytes nonce;
  // Every identifier the phone gave; the "Ap,*" ones go into the request as they are.
  plist::Plist identifiers = plist::Plist::dict();
};

// The build identity whose ApBoardID and ApChipID match the phone (a copy). NoSuchBuildIdentityError when
// none does.
plist::Plist find_build_identity(const plist::Plist& build_manifest, std::uint64_t board_id,
                                 std::uint64_t chip_id);

// Applies RestoreRequestRules to one manifest entry of the request: a rule whose conditions all hold for our
// parameters sets its action keys (an action of 255 means "leave as is").
void apply_restore_request_rules(plist::Plist& entry, plist::View rules);

// The ticket request. `uuid` is the request's @UUID (fresh for every request in real use). Every trusted
// manifest entry goes in without its Info, with the LoadableTrustCache entry's request rules applied (the
// entry's own when there is no trust cache) and an empty Digest when it has none.
plist::Plist build_tss_request(const plist::Plist& build_manifest, const PersonalizationInfo& info,
                               const std::string& uuid);

// The ApImg4Ticket out of the server's reply "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=<plist>".
// TSSError when the server refused or the reply makes no sense.
io::Bytes parse_tss_response(const std::string& body);

// Posts a body and returns the reply (injectable; the default is `http_post`).
using PostFn = std::function<std::string(const std::string& url, const std::string& body)>;

// Asks the signing server for the ticket. TSSError on any failure.
io::Bytes request_ticket(const std::string& address, const plist::Plist& request, const PostFn& post);

// A POST with libcurl: "text/xml" body, time limits, a size cap on the reply. TSSError on failure.
std::string http_post(const std::string& url, const std::string& body, std::size_t max_bytes = 1u << 20);

}  // namespace zelvor::ios::ddi
