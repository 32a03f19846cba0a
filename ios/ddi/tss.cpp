#include "ios/ddi/tss.h"

#include <curl/curl.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "ios/ddi/cache_files.h"
#include "platform/error.h"
#include "platform/curl_trust.h"

namespace zelvor::ios::ddi {

namespace {

// The parameters our requests are made for: a production phone in secure mode with Image4.
struct RuleParameters {
  bool production_mode = true;
  bool security_mode = true;
  bool supports_img4 = true;
};

std::uint64_t number_of(plist::View v) {
  if (auto i = v.as_integer()) return *i;
  if (auto s = v.as_string()) {
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(s->c_str(), &end, 0);
    if (!s->empty() && end && *end == '\0' && errno == 0) return n;
  }
  throw Error("NoSuchBuildIdentityError", "The build manifest has an unreadable board or chip number.");
}

std::size_t on_data(char* data, std::size_t size, std::size_t n, void* user) {
  auto* st = static_cast<std::pair<std::string*, std::size_t>*>(user);
  std::size_t len = size * n;
  if (st->first->size() + len > st->second) return 0;  // over the cap: abort
  st->first->append(data, len);
  return len;
}

}  // namespace

plist::Plist find_build_identity(const plist::Plist& build_manifest, std::uint64_t board_id, std::uint64_t chip_id) {
  plist::View ids = build_manifest.view().get("BuildIdentities");
  for (const plist::View& id : ids.elements()) {
    plist::View board = id.get("ApBoardID");
    plist::View chip = id.get("ApChipID");
    if (!board || !chip) continue;
    if (number_of(board) == board_id && number_of(chip) == chip_id) return id.copy();
  }
  char text[96];
  std::snprintf(text, sizeof text, "board 0x%llx, chip 0x%llx", static_cast<unsigned long long>(board_id),
                static_cast<unsigned long long>(chip_id));
  throw Error("NoSuchBuildIdentityError",
              std::string("The developer disk image has no build for this iPhone (") + text + ").");
}

void apply_restore_request_rules(plist::Plist& entry, plist::View rules) {
  const RuleParameters p;
  for (const plist::View& rule : rules.elements()) {
    bool holds = true;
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
    if (item.get("Trusted").as_bool() != true) continue;
    plist::Plist entry = item.copy();
    entry.remove("Info");
    plist::View rules = trust_cache ? trust_cache.get("Info").get("RestoreRequestRules")
                                    : entry_info.get("RestoreRequestRules");
    if (rules.size() > 0) apply_restore_request_rules(entry, rules);
    if (!entry.has("Digest")) entry.set("Digest", plist::Plist::data(io::Bytes{}));
    r.set(key, std::move(entry));
  }
  return r;
}

io::Bytes parse_tss_response(const std::string& body) {
  const std::string marker = "REQUEST_STRING=";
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
  if (status != "0") {
    std::string message = field("MESSAGE");
    throw Error("TSSError", "Apple's signing server refused the developer disk image" +
                                (message.empty() ? std::string(".") : ": " + message));
  }
  std::size_t at = body.find(marker);
  if (at == std::string::npos) throw Error("TSSError", "The signing server sent no ticket.");
  plist::Plist answer;
  try {
    answer = plist::Plist::parse(body.substr(at + marker.size()));
  } catch (const Error&) {
    throw Error("TSSError", "The signing server sent an unreadable ticket.");
  }
  auto ticket = answer.get_data("ApImg4Ticket");
  if (!ticket || ticket->empty()) throw Error("TSSError", "The signing server's reply has no ApImg4Ticket.");
  return *ticket;
}

io::Bytes request_ticket(const std::string& address, const plist::Plist& request, const PostFn& post) {
  if (address.empty()) throw Error("TSSError", "No signing server address is set.");
  if (!post) throw Error("TSSError", "No way to reach the signing server.");
  std::string reply;
  try {
    reply = post(address, request.to_xml());
  } catch (const Error& e) {
    if (e.kind() == "TSSError") throw;
    throw Error("TSSError", std::string("The signing server could not be reached: ") + e.what());
  }
  return parse_tss_response(reply);
}

std::string http_post(const std::string& url, const std::string& body, std::size_t max_bytes) {
  if (url.rfind("https://", 0) != 0 && !loopback_http(url))
    throw Error("TSSError", "The signing server address must start with https://");
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == 0;
  (void)initialised;
  CURL* curl = curl_easy_init();
  if (!curl) throw Error("TSSError", "Cannot reach the signing server.");
  std::string reply;
  std::pair<std::string*, std::size_t> state{&reply, max_bytes};
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: text/xml; charset=\"utf-8\"");
  headers = curl_slist_append(headers, "Cache-Control: no-cache");
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "InetURL/1.0");
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  platform::set_curl_trust(curl, "");
  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK)
    throw Error("TSSError", "The signing server could not be reached: " + std::string(curl_easy_strerror(rc)));
  return reply;
}

std::string new_uuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw runtime_error("No random numbers for a request identifier.");
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

}  // namespace zelvor::ios::ddi
