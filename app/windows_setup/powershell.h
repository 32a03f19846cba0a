#pragma once
// PowerShell text built from outside data (connection names, file paths): single-quoted literals and the
// encoded command line, so that no outside text can change what the script does. Also the Base64 and
// UTF-8 helpers that the encoded forms need.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvor::windows_setup {

// `text` as a PowerShell single-quoted literal. Inside such a literal PowerShell ends the text at any of the
// quote characters ' U+2018 U+2019 U+201A U+201B, and reads each of them written twice as the character
// itself; so each is doubled, and the text comes back unchanged whatever it holds.
std::string ps_quote(std::string_view text);

// The command line that runs `script` through -EncodedCommand (UTF-16LE, then standard Base64): `program`
// (PowerShell's full path), "-NoProfile", "-NonInteractive", "-EncodedCommand", the Base64 text.
std::vector<std::string> powershell_encoded(const std::string& script, const std::string& program);

// Standard Base64 (RFC 4648 alphabet, with its = signs).
std::string base64_encode(std::string_view bytes);
// Lenient Base64: characters outside the alphabet are skipped. None for a character beyond ASCII, or when
// the remaining characters do not make whole groups of four with their = signs at the very end.
std::optional<std::string> base64_decode(std::string_view text);

// The code points of strict UTF-8 (no overlong forms, surrogates or values past U+10FFFF); none otherwise.
std::optional<std::u32string> utf8_code_points(std::string_view text);
// UTF-8 as UTF-16 little-endian bytes; invalid bytes become U+FFFD.
std::string utf16le(std::string_view utf8);
// One code point as UTF-8.
std::string utf8_of(char32_t c);

}  // namespace zelvor::windows_setup
