#pragma once
// Whether any piece of a secret shows in a text (a trace file): in its raw bytes, in hex (either case)
// or in base64, in windows of a dozen bytes, and for PEM text each line of its body.
#include <cstdint>
#include <string>
#include <vector>

namespace zelvor::fakes {

// The first piece of `secret` found in `text` in one of those forms, or empty.
std::string secret_shown(const std::string& text, const std::vector<std::uint8_t>& secret);

}  // namespace zelvor::fakes
