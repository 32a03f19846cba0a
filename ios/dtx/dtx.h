#pragma once
// DTX messages: the 32-byte fragment header, the 16-byte payload header, the auxiliary primitive
// dictionary (arguments) and the archived payload (selector or return value); reassembly of fragments.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ios/rsd/xpc.h"

namespace zelvor::ios {

constexpr std::uint32_t DTX_MAGIC = 0x1F3D5B79;
constexpr std::size_t DTX_HEADER_SIZE = 32;
constexpr std::size_t DTX_PAYLOAD_HEADER_SIZE = 16;
constexpr std::uint64_t DTX_AUX_MAGIC = 0x1F0;

enum class DtxType : std::uint8_t {
  OK = 0,
  DATA = 1,
  DISPATCH = 2,
  OBJECT = 3,
  ERROR_REPLY = 4,
  BARRIER = 5
};

// One argument of the auxiliary dictionary.
struct DtxAux {
  enum Kind : std::uint32_t { STRING = 1, BUFFER = 2, INT32 = 3, INT64 = 6, DOUBLE = 9, NUL = 10 };
  Kind kind = NUL;
  std::variant<std::monostate, std::string, std::vector<std::uint8_t>, std::int32_t, std::int64_t, double>
      value;

  static DtxAux str(std::string s) { return {STRING, std::move(s)}; }
  static DtxAux buffer(std::vector<std::uint8_t> b) { return {BUFFER, std::move(b)}; }
  static DtxAux i32(std::int32_t v) { return {INT32, v}; }
  static DtxAux i64(std::int64_t v) { return {INT64, v}; }
  static DtxAux dbl(double v) { return {DOUBLE, v}; }
  // An archived object, as instruments passes objects.
  static DtxAux object(const XpcValue& v);
  bool operator==(const DtxAux&) const = default;
};

struct DtxMessage {
  std::uint32_t identifier = 0;
  std::uint32_t conversation_index = 0;  // 0 request, 1 reply
  std::int32_t channel = 0;
  bool expects_reply = false;
  DtxType type = DtxType::DISPATCH;
  std::vector<DtxAux> aux;
  std::vector<std::uint8_t> payload;  // archived selector / return value; may be empty

  // The payload unarchived; null when empty.
  XpcValue payload_object() const;
};

std::vector<std::uint8_t> dtx_encode_aux(const std::vector<DtxAux>& aux);
std::vector<DtxAux> dtx_decode_aux(const std::uint8_t* data, std::size_t size);
// A whole message as one fragment (header + body).
std::vector<std::uint8_t> dtx_encode(const DtxMessage& message);
// The body (payload header + aux + payload) of a message, and its parse.
std::vector<std::uint8_t> dtx_encode_body(const DtxMessage& message);
void dtx_decode_body(const std::uint8_t* data, std::size_t size, DtxMessage& into);

struct DtxFragmentHeader {
  std::uint32_t header_size = DTX_HEADER_SIZE;
  std::uint16_t index = 0;
  std::uint16_t count = 1;
  std::uint32_t data_size = 0;
  std::uint32_t identifier = 0;
  std::uint32_t conversation_index = 0;
  std::int32_t channel = 0;
  std::uint32_t flags = 0;
};
std::vector<std::uint8_t> dtx_encode_header(const DtxFragmentHeader& h);

// Turns a byte stream into whole messages, joining multi-fragment ones (the first fragment of such a
// message carries no body and announces the total size). A message may be at most `max_message` bytes
// (128 MiB, as the other clients allow), and so may all unfinished ones together; they grow as their
// fragments come, never by what the first one announces.
class DtxReader {
 public:
  explicit DtxReader(std::size_t max_message = 128u << 20) : max_(max_message) {}
  void feed(const std::uint8_t* data, std::size_t size);
  // The next whole message, none when more bytes are needed. Malformed input raises a ValueError.
  std::optional<DtxMessage> next();

 private:
  struct Partial {
    DtxFragmentHeader first;
    std::vector<std::uint8_t> body;
    std::uint16_t next_index = 1;
  };
  std::vector<std::uint8_t> buffer_;
  std::size_t offset_ = 0;
  std::map<std::pair<std::int32_t, std::uint32_t>, Partial> partial_;
  std::size_t held_ = 0;  // body bytes of unfinished messages
  std::size_t max_;
};

}  // namespace zelvor::ios
