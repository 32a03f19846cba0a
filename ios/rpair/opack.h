#pragma once
// OPACK, Apple's compact binary encoding, as far as pairing needs it: the Info dictionaries of pair-setup.
// Writes null, booleans, unsigned integers, text, data, arrays and dictionaries (keys in the given
// order); reads those and also UUIDs (as 16 bytes of data), floats, dates (as their 8 raw bytes) and
// back-references to earlier values.
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ios/io/io.h"

namespace zelvor::ios::rpair {

using io::Bytes;

struct Opack;
using OpackArray = std::vector<Opack>;
using OpackDict = std::vector<std::pair<std::string, Opack>>;

struct Opack {
  std::variant<std::nullptr_t, bool, std::uint64_t, double, std::string, Bytes, OpackArray, OpackDict> value;

  Opack() : value(nullptr) {}
  Opack(std::nullptr_t) : value(nullptr) {}
  Opack(bool b) : value(b) {}
  Opack(int v) : value(static_cast<std::uint64_t>(v)) {}
  Opack(std::uint64_t v) : value(v) {}
  Opack(double v) : value(v) {}
  Opack(const char* s) : value(std::string(s)) {}
  Opack(std::string s) : value(std::move(s)) {}
  Opack(Bytes b) : value(std::move(b)) {}
  Opack(OpackArray a) : value(std::move(a)) {}
  Opack(OpackDict d) : value(std::move(d)) {}

  bool operator==(const Opack& o) const { return value == o.value; }
  // The member of a dictionary, or nullptr when this is no dictionary or has no such key.
  const Opack* find(const std::string& key) const;
  const Bytes* data() const { return std::get_if<Bytes>(&value); }
  const std::string* text() const { return std::get_if<std::string>(&value); }
};

Bytes opack_encode(const Opack& value);
// ValueError for truncated input, unknown tags, bad references, nesting deeper than 32, or bytes left over.
Opack opack_decode(const Bytes& data);

}  // namespace zelvor::ios::rpair
