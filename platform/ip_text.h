#pragma once
// IP address text without the operating system's parsers (their rules differ between systems: Windows
// and glibc disagree on leading zeros, for one). Lives here so that every folder may use it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace zelvor::platform {

// Exactly four decimal parts 0..255 ("010" is refused: some parsers read it as octal).
std::optional<std::uint32_t> parse_ipv4(const std::string& text);
std::string ipv4_text(std::uint32_t address);

// IPv6 text with "::" and a trailing dotted IPv4 part; no scope ("%..." is refused).
std::optional<std::array<std::uint8_t, 16>> parse_ipv6(const std::string& text);
// RFC 5952 form: lower case, the longest run of two or more zero groups as "::".
std::string ipv6_text(const std::array<std::uint8_t, 16>& address);

}  // namespace zelvor::platform
