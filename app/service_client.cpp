/*
 * Sends JSON requests to the web service and derives the identifier that marks this PC in them. A
 * geo request goes from ServiceClient::ask() through geo_relay(), which adds the hash from
 * pc_id(), to call() and call_at(), where the HTTP exchange takes place and the answer is read. A
 * failed exchange becomes an empty result and an HTTP error a JSON value, so callers look at the
 * value. The target address and the PC identifier are worked out again for each request.
 */
#include "app/service_client.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/http_client.h"
#include "core/geo_request.h"
#include "platform/text.h"
#include "platform/error.h"
#include "platform/outside_json.h"
#include "platform/paths.h"
#include "platform/environment.h"

#ifndef ZELVOR_SERVICE_URL
// Request paths such as "/api/geo" are appended as they are, so the address carries no slash at
// its end.
#define ZELVOR_SERVICE_URL "https://service.zelvor.app"
#endif

namespace zelvor {

namespace {

// Unset and empty entries look the same to the callers: both mean the default.
std::string env(const char* name) { return platform::environment_variable(name).value_or(""); }

// An answer that is not JSON, or nests deeper than any reply of the service, counts as no JSON.
std::optional<nlohmann::ordered_json> decode(const std::string& text) {
  return try_parse_outside_ordered_json(text);
}

// The first network adapter's 48-bit address (loopback and all-zero addresses left out), as a number.
std::string hardware_address() {
#ifndef _WIN32
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", ec))
    names.push_back(platform::path_to_utf8(entry.path().filename()));
  // Directory order is not fixed; sorting makes the same adapter win on each run, for example eth0
  // before wlan0.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::ifstream in("/sys/class/net/" + name + "/address");
    std::string text;
    if (!(in >> text)) continue;
    unsigned long long value = 0;
    int digits = 0;
    for (char c : text) {
      if (c == ':') continue;
      int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
      if (d < 0 || d > 15) {
        // A character that is no hex digit makes the count fail the test for 12 below, so the
        // adapter is skipped.
        digits = -100;
        break;
      }
      value = value * 16 + static_cast<unsigned>(d);
      ++digits;
    }
    // Twelve hex digits are 48 bits: "00:00:00:00:01:0a" gives "266". A longer address may
    // overflow `value`, but its digit count rules it out.
    if (digits == 12 && value != 0) return std::to_string(value);
  }
#endif
  // Reached when no adapter qualifies, and always on Windows, where the loop is compiled out.
  return "0";
}

}  // namespace

const char* built_in_server() { return ZELVOR_SERVICE_URL; }

ServiceTarget service_target() {
  ServiceTarget t;
  std::string base = env("ZELVOR_SERVICE_URL");
  t.base = base.empty() ? built_in_server() : base;
  t.ca_file = env("ZELVOR_SERVICE_CA");
  return t;
}

std::optional<nlohmann::ordered_json> call_at(const ServiceTarget& target, const std::string& path,
                                              const std::optional<nlohmann::ordered_json>& body,
                                              double limit_seconds) {
  platform::HttpRequest r;
  r.url = target.base + path;
  r.ca_file = target.ca_file;
  r.headers = {{"Content-Type", "application/json"}, {"User-Agent", "Zelvor"}};
  if (body) r.body = body->dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  // The whole exchange, not each wait: an answer that trickles in must not hold a page action longer.
  r.connect_limit = r.total_limit = std::chrono::milliseconds(static_cast<long long>(limit_seconds * 1000));
  r.follow_redirects = true;
  platform::HttpAnswer answer;
  try {
    answer = platform::http_request(r);
  } catch (const Error&) {
    return std::nullopt;  // out of reach, timed out, refused certificate, dropped connection
  }
  auto value = decode(answer.body);
  if (answer.status >= 400) {
    // A JSON error body is passed on without its status, so the caller must judge by its members.
    // A 502 with an HTML page gives the "Server error 502." object below instead.
    if (value) return value->is_null() ? std::nullopt : value;
    nlohmann::ordered_json failure;
    failure["ok"] = false;
    failure["code"] = "http";
    failure["error"] = "Server error " + std::to_string(answer.status) + ".";
    return failure;
  }
  if (!value || value->is_null()) return std::nullopt;
  return value;
}

std::optional<nlohmann::ordered_json> call(const std::string& path,
                                           const std::optional<nlohmann::ordered_json>& body,
                                           double limit_seconds) {
  return call_at(service_target(), path, body, limit_seconds);
}

std::string machine_guid_from(const std::vector<std::filesystem::path>& id_files) {
  for (const auto& file : id_files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) continue;
    // The first file that opens decides, even when it is empty. Trimming matters because a line
    // end would change the hash in pc_id().
    return trim_ascii(text.str());
  }
  return hardware_address();
}

std::string machine_guid() {
#ifdef _WIN32
  std::string guid = platform::machine_id();  // the registry's MachineGuid, as stored
  if (!guid.empty()) return guid;
#endif
  return machine_guid_from({"/etc/machine-id", "/var/lib/dbus/machine-id"});
}

std::string sha(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // SHA-256 fills 32 bytes of the buffer, so the loop below writes 64 digits, high half first:
  // byte 0xba becomes "ba".
  if (EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr) != 1)
    throw runtime_error("SHA-256 is not available.");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// The prefix is part of the hashed text; changing it, or the order of sources in machine_guid(),
// gives PCs a new identifier.
std::string pc_id() { return sha(std::string(PC_ID_PREFIX) + machine_guid()); }

nlohmann::ordered_json with_pc(const nlohmann::ordered_json& body, const std::string& pc) {
  // A body that is no object is replaced by an empty one, since setting a member on an array or a
  // string would throw.
  nlohmann::ordered_json out = body.is_object() ? body : nlohmann::ordered_json::object();
  out["pc"] = pc;  // an existing "pc" keeps its place
  return out;
}

std::optional<nlohmann::ordered_json> geo_relay(const nlohmann::ordered_json& body) {
  return call("/api/geo", with_pc(body, pc_id()), 20);
}

std::optional<nlohmann::ordered_json> ServiceClient::ask(const nlohmann::ordered_json& body) {
  return geo_relay(body);
}

}  // namespace zelvor
