#pragma once
// DNS messages as multicast DNS uses them: questions and resource records (PTR, SRV, TXT, A, AAAA; other
// types kept as raw data), with name compression when writing and bounded pointer chasing when reading.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ios/io/io.h"

namespace zelvor::ios::dns {

using io::Bytes;

// A domain name as its labels ("_remotepairing", "_tcp", "local"). Labels may hold any byte, dots too
// (instance names do), so names are never split on dots after decoding.
using Name = std::vector<std::string>;

// "_remotepairing._tcp.local." -> labels (a plain dotted text; no escapes).
Name name_from(const std::string& dotted);
// The labels joined by "." with a final "."; dots and backslashes inside a label are escaped.
std::string name_text(const Name& name);
// DNS names compare without regard to ASCII case.
bool same_name(const Name& a, const Name& b);

enum Type : std::uint16_t { A = 1, PTR = 12, TXT = 16, AAAA = 28, SRV = 33, ANY = 255 };
inline constexpr std::uint16_t CLASS_IN = 1;

struct Question {
  Name name;
  std::uint16_t type = PTR;
  bool unicast_response = false;  // the top bit of the class (QU)
};

struct Srv {
  std::uint16_t priority = 0, weight = 0, port = 0;
  Name target;
};

struct Record {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t rclass = CLASS_IN;  // without the cache-flush bit
  bool cache_flush = false;
  std::uint32_t ttl = 0;
  // Decoded data by type; `raw` holds the record data of every other type.
  Name ptr;
  Srv srv;
  std::vector<std::string> txt;       // the character strings in order
  std::array<std::uint8_t, 16> ip{};  // A: first 4 bytes
  Bytes raw;

  static Record make_ptr(const Name& name, const Name& target, std::uint32_t ttl = 4500);
  static Record make_srv(const Name& name, std::uint16_t port, const Name& target, std::uint32_t ttl = 120);
  static Record make_txt(const Name& name, std::vector<std::string> strings, std::uint32_t ttl = 4500);
  // A or AAAA from address text; ValueError when the text is neither.
  static Record make_address(const Name& name, const std::string& ip, std::uint32_t ttl = 120);
  // The address of an A or AAAA record as text.
  std::string address_text() const;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;  // 0x8400 for an authoritative response
  std::vector<Question> questions;
  std::vector<Record> answers, authorities, additionals;
  bool is_response() const { return (flags & 0x8000) != 0; }
};

// Writes a message with name compression. ValueError for a label over 63 bytes or a name over 255.
Bytes encode(const Message& message);
// Reads a message. ValueError for anything malformed: short data, a bad label, a compression loop or a
// pointer forward, counts that do not fit the data.
Message decode(const Bytes& packet);

// The same query asking for unicast replies (the QU bit on every question); a packet that is no message
// comes back unchanged.
Bytes with_unicast_response(const Bytes& query);

// TXT strings as key/value pairs: "key=value", or "key" alone with an empty value.
std::vector<std::pair<std::string, std::string>> txt_pairs(const std::vector<std::string>& strings);

}  // namespace zelvor::ios::dns
