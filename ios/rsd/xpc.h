#pragma once
// XPC object codec (the RemoteXPC wire form: little-endian, 4-byte aligned) and its message wrapper.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zelvor::ios {

struct XpcValue;
using XpcArray = std::vector<XpcValue>;
// Dictionaries keep wire order; lookups are linear (they hold a handful of keys).
using XpcDict = std::vector<std::pair<std::string, XpcValue>>;
using XpcBytes = std::vector<std::uint8_t>;
struct XpcUuid {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const XpcUuid&) const = default;
};
struct XpcDate {
  std::int64_t ns = 0;  // nanoseconds since 1970
  bool operator==(const XpcDate&) const = default;
};

struct XpcValue {
  using Storage = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, XpcDate, XpcBytes,
                               std::string, XpcUuid, XpcArray, XpcDict>;
  Storage v;

  XpcValue() : v(nullptr) {}
  XpcValue(std::nullptr_t) : v(nullptr) {}
  XpcValue(bool b) : v(b) {}
  XpcValue(std::int64_t i) : v(i) {}
  XpcValue(int i) : v(std::int64_t{i}) {}
  XpcValue(std::uint64_t u) : v(u) {}
  XpcValue(double d) : v(d) {}
  XpcValue(XpcDate d) : v(d) {}
  XpcValue(XpcBytes b) : v(std::move(b)) {}
  XpcValue(std::string s) : v(std::move(s)) {}
  XpcValue(const char* s) : v(std::string(s)) {}
  XpcValue(XpcUuid u) : v(u) {}
  XpcValue(XpcArray a) : v(std::move(a)) {}
  XpcValue(XpcDict d) : v(std::move(d)) {}

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v);
  }
  bool operator==(const XpcValue& o) const { return v == o.v; }

  // Dictionary member or nullptr (also when this is not a dictionary).
  const XpcValue* find(const std::string& key) const;
  // A string member; empty when missing or not a string.
  std::string string_at(const std::string& key) const;
  // An unsigned or signed integer, or a decimal string ("49664"); none otherwise.
  std::optional<std::uint64_t> as_uint() const;
};

// One line for the trace (ios/io/trace.h): secret members masked, long data shown by its size.
std::string xpc_trace_text(const XpcValue& value);

enum XpcFlags : std::uint32_t {
  XPC_ALWAYS_SET = 0x1,
  XPC_DATA_PRESENT = 0x100,
  XPC_WANTING_REPLY = 0x10000,
  XPC_REPLY = 0x20000,
  XPC_INIT_HANDSHAKE = 0x400000,
};

constexpr std::uint32_t XPC_WRAPPER_MAGIC = 0x29B00B92;
constexpr std::uint32_t XPC_PAYLOAD_MAGIC = 0x42133742;
constexpr std::size_t XPC_WRAPPER_HEADER = 24;

// Object alone (type + data).
void xpc_encode_object(const XpcValue& value, XpcBytes& out);
// Payload: magic, version 5, object.
XpcBytes xpc_encode_payload(const XpcValue& value);
XpcValue xpc_decode_payload(const std::uint8_t* data, std::size_t size);

struct XpcMessage {
  std::uint32_t flags = XPC_ALWAYS_SET;
  std::uint64_t message_id = 0;
  std::optional<XpcValue> payload;  // none: a flag-only wrapper
};

XpcBytes xpc_encode_message(const XpcMessage& message);
// A dictionary message with the usual flags: DATA_PRESENT when non-empty, WANTING_REPLY on request.
XpcBytes xpc_build_request(const XpcDict& body, std::uint64_t message_id, bool wanting_reply);

// Splits a byte stream (DATA frames of one HTTP/2 stream) into whole XPC messages.
class XpcReader {
 public:
  void feed(const std::uint8_t* data, std::size_t size);
  // The next whole message, or none when more bytes are needed. Malformed input raises a ValueError.
  std::optional<XpcMessage> next();

 private:
  XpcBytes buffer_;
};

}  // namespace zelvor::ios
