#pragma once
// The tags with which a phone's Bonjour announcement proves who it is without naming itself.
#include <cstdint>
#include <string>

#include "ios/io/io.h"

namespace zelvor::ios::discovery {

// SipHash-2-4 of `message` under a 16-byte key. ValueError for a key of another size.
std::uint64_t siphash24(const io::Bytes& key, const std::string& message);

// RemotePairing ("_remotepairing._tcp" TXT "authTag"): SipHash-2-4 keyed with the phone's altIRK over the
// announced identifier; the first six bytes of its little-endian output, in reverse order, in Base64.
std::string remotepairing_auth_tag(const io::Bytes& alt_irk, const std::string& identifier);

// Wi-Fi sync ("_apple-mobdev2._tcp" TXT "authTag", "authTag#1", ...): the first eight bytes of
// HMAC-SHA256 over the announced identifier, keyed with HKDF-SHA512(HostID as UTF-8, no salt, no info, 32
// bytes), in Base64.
std::string mobdev2_auth_tag(const std::string& host_id, const std::string& identifier);

}  // namespace zelvor::ios::discovery
