/*
 * Obtains the signed ticket a phone needs before it mounts the personalised image. The build
 * manifest is searched for the identity of the phone's board and chip, and that identity's trusted
 * entries, changed by the manifest's own rules, are merged with the phone's numbers and nonce into
 * one request. The request is posted as an XML plist through a replaceable function, and the
 * ticket is cut out of the text reply. Network and reply failures surface as TSSError, an
 * unmatched phone or an unreadable board or chip number as NoSuchBuildIdentityError.
 */
#include "ios/ddi/tss.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "ios/ddi/cache_files.h"
#include "platform/error.h"
#include "platform/http_client.h"

namespace zelvor::ios::ddi {

namespace {

// The parameters our requests are made for: a production phone in secure mode with Image4.
struct RuleParameters {
  bool production_mode = true;
  bool security_mode = true;
  bool supports_img4 = true;
};

// Manifests may hold these numbers as integers or as text. Base 0 lets the prefix decide, so
// "0x10" gives 16 and "16" gives 16 as well. Text with anything after the number, empty text and
// values beyond 64 bits are refused instead of being cut to a wrong number.
std::uint64_t number_of(plist::View v) {
  if (auto i = v.as_integer()) return *i;
  if (auto s = v.as_string()) {
    char* end = nullptr;
    // strtoull reports overflow only through errno and does not reset it on success, so an old
    // error must be cleared first.
    errno = 0;
    unsigned long long n = std::strtoull(s->c_str(), &end, 0);
    if (!s->empty() && end && *end == '\0' && errno == 0) return n;
  }
  throw Error(Kind::NoSuchBuildIdentityError, "The build manifest has an unreadable board or chip number.");
}

}  // namespace

plist::Plist find_build_identity(const plist::Plist& build_manifest, std::uint64_t board_id,
                                 std::uint64_t chip_id) {
  plist::View ids = build_manifest.view().get("BuildIdentities");
  for (const plist::View& id : ids.elements()) {
    plist::View board = id.get("ApBoardID");
    plist::View chip = id.get("ApChipID");
    if (!board || !chip) continue;
    // The first match wins. The chip number is read only when the board matches, while an
    // unreadable board number met before the match ends the search with an error.
    if (number_of(board) == board_id && number_of(chip) == chip_id) return id.copy();
  }
  char text[96];
  std::snprintf(text, sizeof text, "board 0x%llx, chip 0x%llx", static_cast<unsigned long long>(board_id),
                static_cast<unsigned long long>(chip_id));
  throw Error(Kind::NoSuchBuildIdentityError,
              std::string("The developer disk image has no build for this iPhone (") + text + ").");
}

void apply_restore_request_rules(plist::Plist& entry, plist::View rules) {
  const RuleParameters p;
  for (const plist::View& rule : rules.elements()) {
    bool holds = true;
    // All conditions must hold, so a rule with no conditions applies to every entry. A condition
    // value that is not a boolean gives no value and fails the comparison.
    for (const auto& [key, value] : rule.get("Conditions").items()) {
      std::optional<bool> ours;
      if (key == "ApRawProductionMode" || key == "ApCurrentProductionMode")
        ours = p.production_mode;
      else if (key == "ApRawSecurityMode")
        ours = p.security_mode;
      else if (key == "ApRequiresImage4")
        ours = p.supports_img4;
      // ApDemotionPolicyOverride, ApInRomDFU and anything unknown: we have no such parameter, so the
      // rule does not hold.
      if (!ours || value.as_bool() != ours) {
        holds = false;
        break;
      }
    }
    if (!holds) continue;
    // Rules run in manifest order, so when two that hold set the same key, the later one wins.
    for (const auto& [key, value] : rule.get("Actions").items()) {
      if (value.as_integer() == 255u) continue;
      entry.remove(key);
      entry.set(key, value.copy());
    }
  }
}

plist::Plist build_tss_request(const plist::Plist& build_manifest, const PersonalizationInfo& info,
                               const std::string& uuid) {
  plist::Plist identity = find_build_identity(build_manifest, info.board_id, info.chip_id);
  auto r = plist::Plist::dict();
  r.set("@HostPlatformInfo", "mac").set("@VersionInfo", "libauthinstall-1104.0.9").set("@UUID", uuid);
  r.set("@ApImg4Ticket", true).set("@BBTicket", true);
  r.set("ApBoardID", info.board_id).set("ApChipID", info.chip_id).set("ApECID", info.ecid);
  r.set("ApNonce", plist::Plist::data(info.nonce));
  r.set("ApProductionMode", true).set("ApSecurityDomain", 1).set("ApSecurityMode", true);
  r.set("SepNonce", plist::Plist::data(io::Bytes(20, 0)));
  r.set("UID_MODE", false);
  // Only keys that start with "Ap," are copied. The comma keeps an identifier such as ApBoardID
  // from replacing the values set above.
  for (const auto& [key, value] : info.identifiers.view().items())
    if (key.rfind("Ap,", 0) == 0) r.set(key, value.copy());
  // Apple's manifests carry the request rules on the trust cache's entry only; they hold for every trusted
  // entry (without them the server answers status 94, "not eligible"). An entry's own rules count only
  // when the identity has no trust cache.
  plist::View manifest = identity.view().get("Manifest");
  plist::View trust_cache = manifest.get("LoadableTrustCache");
  for (const auto& [key, item] : manifest.items()) {
    if (item.type() != plist::Type::Dict) continue;
    plist::View entry_info = item.get("Info");
    if (!entry_info) continue;
    // An entry without a Trusted flag is left out just like one where it is false.
    if (item.get("Trusted").as_bool() != true) continue;
    // The changes are made on a copy. `rules` still points into `identity`, so removing Info from
    // the copy does not take the rules away.
    plist::Plist entry = item.copy();
    entry.remove("Info");
    plist::View rules = trust_cache ? trust_cache.get("Info").get("RestoreRequestRules")
                                    : entry_info.get("RestoreRequestRules");
    if (rules.size() > 0) apply_restore_request_rules(entry, rules);
    // This comes after the rules, so a Digest set by one of them is kept.
    if (!entry.has("Digest")) entry.set("Digest", plist::Plist::data(io::Bytes{}));
    r.set(key, std::move(entry));
  }
  return r;
}

io::Bytes parse_tss_response(const std::string& body) {
  const std::string marker = "REQUEST_STRING=";
  // Finds a field only at the start of the body or right after '&', so a longer name that ends in
  // the same letters is passed over. In "STATUS=0&MESSAGE=SUCCESS" the value of STATUS starts at 7
  // and ends before the '&' at 8, which gives "0". A missing field gives an empty string.
  auto field = [&](const std::string& name) -> std::string {
    std::size_t at = 0;
    for (;;) {
      at = body.find(name + "=", at);
      if (at == std::string::npos) return {};
      if (at == 0 || body[at - 1] == '&') break;
      ++at;
    }
    std::size_t start = at + name.size() + 1;
    std::size_t end = name == "REQUEST_STRING" ? body.size() : body.find('&', start);
    return body.substr(start, end == std::string::npos ? std::string::npos : end - start);
  };
  std::string status = field("STATUS");
  // A reply with no STATUS at all also ends here, because the empty string is not "0".
  if (status != "0") {
    std::string message = field("MESSAGE");
    throw Error(Kind::TSSError, "Apple's signing server refused the developer disk image" +
                                    (message.empty() ? std::string(".") : ": " + message));
  }
  std::size_t at = body.find(marker);
  if (at == std::string::npos) throw Error(Kind::TSSError, "The signing server sent no ticket.");
  plist::Plist answer;
  try {
    // The plist is taken up to the end of the body and not up to the next '&', since XML itself
    // uses '&' for its entities.
    answer = plist::Plist::parse(body.substr(at + marker.size()));
  } catch (const Error&) {
    throw Error(Kind::TSSError, "The signing server sent an unreadable ticket.");
  }
  auto ticket = answer.get_data("ApImg4Ticket");
  if (!ticket || ticket->empty())
    throw Error(Kind::TSSError, "The signing server's reply has no ApImg4Ticket.");
  return *ticket;
}

io::Bytes request_ticket(const std::string& address, const plist::Plist& request, const PostFn& post) {
  if (address.empty()) throw Error(Kind::TSSError, "No signing server address is set.");
  if (!post) throw Error(Kind::TSSError, "No way to reach the signing server.");
  std::string reply;
  try {
    reply = post(address, request.to_xml());
  } catch (const Error& e) {
    // An error that is already a TSSError keeps its own message; other kinds are wrapped so that
    // callers have one kind to handle.
    if (e.kind() == Kind::TSSError) throw;
    throw Error(Kind::TSSError, std::string("The signing server could not be reached: ") + e.what());
  }
  return parse_tss_response(reply);
}

std::string http_post(const std::string& url, const std::string& body, std::size_t max_bytes) {
  if (url.rfind("https://", 0) != 0 && !loopback_http(url))
    throw Error(Kind::TSSError, "The signing server address must start with https://");
  platform::HttpRequest r;
  r.url = url;
  // Plain http has to be allowed here because the check above lets loopback addresses use it.
  r.protocols = "https,http";
  r.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""},
               {"Cache-Control", "no-cache"},
               {"User-Agent", "InetURL/1.0"},
               {"Expect", ""}};  // no 100-continue round trip
  r.body = body;
  r.connect_limit = std::chrono::seconds(20);
  r.total_limit = std::chrono::seconds(60);
  r.max_bytes = max_bytes + 1;  // one byte more than allowed tells an oversized reply
  r.fail_on_error = true;
  platform::HttpAnswer a;
  try {
    a = platform::http_request(r);
  } catch (const Error& e) {
    throw Error(Kind::TSSError, "The signing server could not be reached: " + std::string(e.what()));
  }
  // With a limit of 1000 bytes the transfer may bring 1001: a reply of exactly 1000 passes, and
  // one of 1001 is refused rather than parsed in part.
  if (a.cut || a.body.size() > max_bytes)
    throw Error(Kind::TSSError,
                "The signing server's reply is larger than " + std::to_string(max_bytes) + " bytes.");
  return std::move(a.body);
}

}  // namespace zelvor::ios::ddi
