/*
 * Picks the transport on which announcements are heard and decides whether an announcement belongs
 * to a stored pair record. The two matchers recompute an authentication tag from each stored
 * secret and the announced identifier, then compare it with the TXT entries. They read nothing but
 * their arguments and keep no state, so they may be called in any order and as often as needed.
 */
#include "ios/discovery/discovery.h"

#include <cstdlib>

#include "platform/environment.h"
#include "platform/error.h"

namespace zelvor::ios::discovery {

namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

TransportPtr open_transport() {
  auto test = platform::environment_variable("ZELVOR_TEST_BONJOUR");
  if (!test) return open_multicast_transport();
  std::string value = *test;
  if (value.empty()) return silent_transport();
  auto colon = value.rfind(':');
  if (colon == std::string::npos) throw value_error("ZELVOR_TEST_BONJOUR must be empty or 127.x.y.z:port.");
  std::string port_text = value.substr(colon + 1);
  if (port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string::npos)
    throw value_error("ZELVOR_TEST_BONJOUR must be empty or 127.x.y.z:port.");
  // At most five digits reach atoi, so it cannot overflow; "0" and "70000" get this far and are
  // refused by the range test.
  int port = std::atoi(port_text.c_str());
  if (port <= 0 || port > 65535) throw value_error("ZELVOR_TEST_BONJOUR must be empty or 127.x.y.z:port.");
  return open_loopback_transport(value.substr(0, colon), static_cast<std::uint16_t>(port));
}

std::optional<std::string> match_remote_pair_record(
    const Announcement& answer, const std::vector<std::pair<std::string, io::Bytes>>& irks) {
  auto identifier = answer.property("identifier");
  auto tag = answer.property("authTag");
  if (!identifier || !tag) return std::nullopt;
  for (const auto& [id, irk] : irks) {
    if (irk.size() != 16) continue;  // a key of another size proves nothing
    if (remotepairing_auth_tag(irk, *identifier) == *tag) return id;
  }
  return std::nullopt;
}

bool mobdev2_matches(const Announcement& answer, const std::string& wifi_mac_address,
                     const std::string& host_id) {
  if (!wifi_mac_address.empty()) {
    auto at = answer.instance.find('@');
    // Without an '@' the instance name proves nothing, and the tag test below still gets its
    // chance.
    if (at != std::string::npos && lower(answer.instance.substr(0, at)) == lower(wifi_mac_address))
      return true;
  }
  auto identifier = answer.property("identifier");
  if (!identifier || host_id.empty()) return false;
  std::string expected = mobdev2_auth_tag(host_id, *identifier);
  for (const auto& [key, value] : answer.properties) {
    std::string k = lower(key);
    // Keys such as "authTag#1" pass by their prefix. The value is compared with its case intact.
    if ((k == "authtag" || k.rfind("authtag#", 0) == 0) && value == expected) return true;
  }
  return false;
}

}  // namespace zelvor::ios::discovery
