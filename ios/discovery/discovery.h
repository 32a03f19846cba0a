#pragma once
// Bonjour for iPhones: browsing the pairing and Wi-Fi sync services and telling which paired phone an
// announcement comes from.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ios/discovery/auth_tag.h"
#include "ios/discovery/bonjour.h"
#include "ios/discovery/mobdev2.h"
#include "ios/discovery/transport.h"

namespace zelvor::ios::discovery {

// The transport of this process. ZELVOR_TEST_BONJOUR (tests only) replaces the real groups: empty, a
// transport that hears nothing; "127.x.y.z:port", a responder on loopback; anything else is refused
// (ValueError), so a test can never fall back to the real network by a typing error.
TransportPtr open_transport();

// The record id whose altIRK proves the announcement's "identifier" with its "authTag", or none (another
// phone, a record without a usable key, or an announcement without the two TXT entries). `irks` in the
// order to try.
std::optional<std::string> match_remote_pair_record(
    const Announcement& answer, const std::vector<std::pair<std::string, io::Bytes>>& irks);

// Whether a Wi-Fi sync announcement comes from the phone of a classic pair record: its instance name starts
// with the record's Wi-Fi MAC address (before iOS 26.4), or one of its "authTag", "authTag#1", ... entries is
// the tag of the record's HostID over the announced "identifier".
bool mobdev2_matches(const Announcement& answer, const std::string& wifi_mac_address,
                     const std::string& host_id);

}  // namespace zelvor::ios::discovery
