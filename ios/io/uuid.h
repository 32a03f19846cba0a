#pragma once
// UUIDs as the phone's services use them: 16 bytes, written in upper case with dashes.
#include <array>
#include <cstdint>
#include <string>

namespace zelvor::ios::io {

using UuidBytes = std::array<std::uint8_t, 16>;

// A fresh random UUID (version 4) as text.
std::string random_uuid();
// The name-based UUID (version 3, MD5) of `name` in the DNS namespace: one name always gives the same UUID.
UuidBytes dns_name_uuid(const std::string& name);
std::string uuid_text(const UuidBytes& b);

}  // namespace zelvor::ios::io
