#pragma once
// TLV8 of the pairing messages: a type byte, a length byte, the value. Values over 255 bytes travel as
// consecutive items of the same type; reading joins every item of a type in order.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "ios/io/io.h"

namespace zelvor::ios::rpair {

using io::Bytes;

enum class Tlv : std::uint8_t {
  METHOD = 0x00,
  IDENTIFIER = 0x01,
  SALT = 0x02,
  PUBLIC_KEY = 0x03,
  PROOF = 0x04,
  ENCRYPTED_DATA = 0x05,
  STATE = 0x06,
  ERROR_CODE = 0x07,  // (not ERROR: <windows.h> defines that)
  SIGNATURE = 0x0A,
  INFO = 0x11,
};

class Tlv8 {
 public:
  Tlv8() = default;
  Tlv8& add(Tlv type, const Bytes& value);
  Tlv8& add(Tlv type, std::uint8_t value) { return add(type, Bytes{value}); }
  Bytes encode() const;
  // ValueError when an item runs past the end.
  static Tlv8 decode(const Bytes& data);

  bool has(Tlv type) const;
  // Every item of the type joined; none when there is no such item.
  std::optional<Bytes> get(Tlv type) const;
  // The value, or a PairingError naming what is missing from `message` ("pair-setup M2").
  Bytes need(Tlv type, const char* message) const;
  // The one-byte State, or 0 when missing.
  std::uint8_t state() const;

 private:
  std::vector<std::pair<std::uint8_t, Bytes>> items_;
};

}  // namespace zelvor::ios::rpair
