/*
 * Builds the pairing messages' bytes from typed values and takes received ones apart. A sender
 * chains add calls and ends with encode; a receiver starts with decode and then asks by type. Both
 * share one ordered item list in which long values are stored already cut, so encode writes items
 * as they stand and joining happens only in get.
 */
#include "ios/rpair/tlv8.h"

#include <algorithm>

#include "ios/rpair/crypto.h"
#include "platform/error.h"

namespace zelvor::ios::rpair {

Tlv8& Tlv8::add(Tlv type, const Bytes& value) {
  auto t = static_cast<std::uint8_t>(type);
  // The loop below would add nothing for an empty value; this keeps it as an item of length 0.
  if (value.empty()) {
    items_.emplace_back(t, Bytes{});
    return *this;
  }
  // A 384-byte key becomes items of 255 and 129 bytes.
  for (std::size_t at = 0; at < value.size(); at += 255) {
    std::size_t n = std::min<std::size_t>(255, value.size() - at);
    items_.emplace_back(
        t, Bytes(value.begin() + static_cast<long>(at), value.begin() + static_cast<long>(at + n)));
  }
  return *this;
}

Bytes Tlv8::encode() const {
  Bytes out;
  for (const auto& [t, v] : items_) {
    out.push_back(t);
    out.push_back(static_cast<std::uint8_t>(v.size()));
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

Tlv8 Tlv8::decode(const Bytes& data) {
  Tlv8 out;
  std::size_t at = 0;
  while (at < data.size()) {
    if (data.size() - at < 2) throw value_error("A pairing message ends inside an item header.");
    std::uint8_t t = data[at];
    std::size_t n = data[at + 1];
    at += 2;
    if (data.size() - at < n) throw value_error("A pairing message item runs past its end.");
    out.items_.emplace_back(
        t, Bytes(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n)));
    at += n;
  }
  return out;
}

bool Tlv8::has(Tlv type) const {
  auto t = static_cast<std::uint8_t>(type);
  return std::any_of(items_.begin(), items_.end(), [t](const auto& i) { return i.first == t; });
}

std::optional<Bytes> Tlv8::get(Tlv type) const {
  auto t = static_cast<std::uint8_t>(type);
  std::optional<Bytes> out;
  for (const auto& [it, v] : items_) {
    if (it != t) continue;
    // Set even when the item is empty, so present but empty differs from absent.
    if (!out) out.emplace();
    out->insert(out->end(), v.begin(), v.end());
  }
  return out;
}

Bytes Tlv8::need(Tlv type, const char* message) const {
  auto v = get(type);
  if (!v)
    throw pairing_error(std::string("The phone's ") + message + " lacks item " +
                        std::to_string(static_cast<int>(type)) + ".");
  return *v;
}

// A State of any length other than one byte also counts as 0.
std::uint8_t Tlv8::state() const {
  auto v = get(Tlv::STATE);
  return v && v->size() == 1 ? (*v)[0] : 0;
}

}  // namespace zelvor::ios::rpair
