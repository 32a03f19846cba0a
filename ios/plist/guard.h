#pragma once
// Checks a property list from outside before libplist 2.2 reads it. That library aborts the process when a
// text holds a zero byte (its getters assert the length equals strlen), copies such texts short but keeps
// their length, recurses once per nesting level, and unfolds every shared reference of a binary plist
// into a copy of its own. We refuse all of that up front, as a ValueError.
#include <cstddef>
#include <cstdint>

namespace zelvor::ios::plist {

// Limits for one parsed property list.
inline constexpr std::size_t MAX_DEPTH = 128;                 // containers inside each other
inline constexpr std::size_t MAX_NODES = 1u << 18;            // values once shared references are unfolded
inline constexpr std::size_t MAX_UNFOLDED_SLACK = 64u << 10;  // text and data bytes beyond twice the input

// ValueError when the binary property list (starting with "bplist00") would break these rules: a text
// with a zero byte (ASCII or UTF-16), deeper nesting than allowed, more unfolded values than MAX_NODES or
// than its size in bytes plus one, unfolded text and data over twice its size (plus the slack), a reference
// loop, or a structure libplist cannot read.
void check_binary_plist(const std::uint8_t* data, std::size_t size);

// ValueError when the XML property list holds a zero byte, nests containers too deeply or has too many
// elements. `size` must already exclude trailing zero bytes (some senders end a message with one).
void check_xml_plist(const std::uint8_t* data, std::size_t size);

}  // namespace zelvor::ios::plist
