/*
 * Converts between XpcValue trees and the RemoteXPC wire form, little-endian and padded to four
 * bytes. Outgoing, xpc_build_request sets the flags, xpc_encode_message adds the wrapper, and
 * xpc_encode_payload and xpc_encode_object write the body. Incoming, XpcReader gathers bytes until
 * a wrapper and its body are whole, then decode_object walks the body through a bounds-checked
 * Cursor. Encoder and decoder share the type tags and must agree on padding and on what each
 * length counts. When tracing is on, both directions also log a text form with secret values
 * masked.
 */
#include "ios/rsd/xpc.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "ios/io/bytes.h"
#include "ios/io/trace.h"
#include "platform/error.h"

namespace zelvor::ios {
namespace {

// Each encoded object starts with one of these words; a new type needs a case in decode_object and
// an overload in the encoder's Visitor.
enum : std::uint32_t {
  T_NULL = 0x1000,
  T_BOOL = 0x2000,
  T_INT64 = 0x3000,
  T_UINT64 = 0x4000,
  T_DOUBLE = 0x5000,
  T_DATE = 0x7000,
  T_DATA = 0x8000,
  T_STRING = 0x9000,
  T_UUID = 0xA000,
  T_ARRAY = 0xE000,
  T_DICT = 0xF000,
};

// decode_object recurses once per level, so this bounds the stack that a received message can use.
// The outermost value has depth 0.
constexpr int MAX_DEPTH = 64;

// Pads by the size of the whole buffer, which matches the decoder because a payload is built in a
// buffer of its own, starting at offset 0.
void pad4(XpcBytes& out) {
  while (out.size() % 4) out.push_back(0);
}
void put_cstring(XpcBytes& out, const std::string& s) {
  out.insert(out.end(), s.begin(), s.end());
  out.push_back(0);
}

// A read position over bytes it does not own, so the buffer must stay unchanged while a Cursor is
// in use. pos_ never passes n_, because each move is checked first.
class Cursor {
 public:
  Cursor(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  std::size_t left() const { return n_ - pos_; }
  std::size_t pos() const { return pos_; }
  // Compares with what is left instead of adding to the position, so a huge length cannot
  // overflow.
  void need(std::size_t k) const {
    if (k > left()) throw value_error("The XPC message is cut short.");
  }
  std::uint32_t u32() { return static_cast<std::uint32_t>(io::get_le(take(4), 4)); }
  std::uint64_t u64() { return io::get_le(take(8), 8); }
  const std::uint8_t* take(std::size_t k) {
    need(k);
    const std::uint8_t* p = d_ + pos_;
    pos_ += k;
    return p;
  }
  // Skips to the next multiple of four counted from base. At offset 14 from base the remainder is
  // 2, so it skips 2; at 16 the outer remainder turns 4 into 0. The padding must be present, but
  // its content is not checked.
  void align4(std::size_t base) {
    std::size_t rel = pos_ - base;
    std::size_t pad = (4 - rel % 4) % 4;
    take(pad);
  }
  // Reads a dictionary key, which has no length field, and its padding. "Port" at offset 20 takes
  // five bytes with its NUL, then three of padding, so the value starts at 28.
  std::string cstring(std::size_t base) {
    const void* z = std::memchr(d_ + pos_, 0, left());
    if (!z) throw value_error("An XPC string has no end.");
    std::size_t len = static_cast<const std::uint8_t*>(z) - (d_ + pos_);
    std::string s(reinterpret_cast<const char*>(d_ + pos_), len);
    pos_ += len + 1;
    align4(base);
    return s;
  }

 private:
  const std::uint8_t* d_;
  std::size_t n_;
  std::size_t pos_ = 0;
};

// Reads one object at the cursor, calling itself for the members of arrays and dictionaries, and
// leaves the cursor after the object and its padding. Bad input throws, so a partly decoded tree
// is never returned.
XpcValue decode_object(Cursor& c, std::size_t base, int depth) {
  if (depth > MAX_DEPTH) throw value_error("The XPC message nests too deeply.");
  std::uint32_t type = c.u32();
  switch (type) {
    case T_NULL:
      return nullptr;
    case T_BOOL:
      return c.u32() != 0;
    case T_INT64:
      return static_cast<std::int64_t>(c.u64());
    case T_UINT64:
      return c.u64();
    case T_DOUBLE: {
      std::uint64_t bits = c.u64();
      double d;
      std::memcpy(&d, &bits, 8);
      return d;
    }
    case T_DATE:
      return XpcDate{static_cast<std::int64_t>(c.u64())};
    case T_DATA: {
      std::uint32_t len = c.u32();
      const std::uint8_t* p = c.take(len);
      XpcBytes b(p, p + len);
      c.align4(base);
      return b;
    }
    case T_STRING: {
      std::uint32_t len = c.u32();
      // Even an empty string has its NUL, so a valid length is at least 1.
      if (len == 0) throw value_error("An XPC string has no end.");
      const std::uint8_t* p = c.take(len);
      // The length counts the terminating NUL; text stops at the first NUL.
      std::size_t n = strnlen(reinterpret_cast<const char*>(p), len);
      std::string s(reinterpret_cast<const char*>(p), n);
      c.align4(base);
      return s;
    }
    case T_UUID: {
      XpcUuid u;
      std::memcpy(u.bytes.data(), c.take(16), 16);
      return u;
    }
    case T_ARRAY: {
      std::uint32_t len = c.u32();
      c.need(len);
      // The length counts from just after itself, so it includes the four bytes of the count. The
      // encoder fills it in the same way.
      std::size_t end = c.pos() + len;
      std::uint32_t count = c.u32();
      XpcArray a;
      for (std::uint32_t i = 0; i < count; ++i) {
        // The count is not trusted for allocation: a count of a billion in a short array stops
        // here as soon as the declared bytes are used up.
        if (c.pos() >= end) throw value_error("An XPC array is longer than its size.");
        a.push_back(decode_object(c, base, depth + 1));
      }
      // The check in the loop sees only where a member starts; this one catches a last member that
      // runs past the end.
      if (c.pos() > end) throw value_error("An XPC array is longer than its size.");
      return a;
    }
    case T_DICT: {
      std::uint32_t len = c.u32();
      c.need(len);
      std::size_t end = c.pos() + len;
      std::uint32_t count = c.u32();
      XpcDict d;
      for (std::uint32_t i = 0; i < count; ++i) {
        if (c.pos() >= end) throw value_error("An XPC dictionary is longer than its size.");
        std::string key = c.cstring(base);
        // Pairs keep their wire order, and a repeated key is kept as well.
        d.emplace_back(std::move(key), decode_object(c, base, depth + 1));
      }
      if (c.pos() > end) throw value_error("An XPC dictionary is longer than its size.");
      return d;
    }
    default:
      throw value_error("Unknown XPC object type " + std::to_string(type) + ".");
  }
}

}  // namespace

// A linear search in which the first of equal keys wins. It returns null for a value that is not a
// dictionary, so lookups need no type check first. The pointer refers into this value and lasts no
// longer than it.
const XpcValue* XpcValue::find(const std::string& key) const {
  const XpcDict* d = get_if<XpcDict>();
  if (!d) return nullptr;
  for (const auto& [k, val] : *d)
    if (k == key) return &val;
  return nullptr;
}

std::string XpcValue::string_at(const std::string& key) const {
  const XpcValue* m = find(key);
  if (!m) return {};
  const std::string* s = m->get_if<std::string>();
  return s ? *s : std::string{};
}

// Accepts the forms a number may arrive in: unsigned, non-negative signed, or decimal text. The
// text must be digits to its end and fit 64 bits, so "1024" gives 1024, while "1024x", "-1" and ""
// give none.
std::optional<std::uint64_t> XpcValue::as_uint() const {
  if (auto u = get_if<std::uint64_t>()) return *u;
  if (auto i = get_if<std::int64_t>()) {
    if (*i >= 0) return static_cast<std::uint64_t>(*i);
    return std::nullopt;
  }
  if (auto s = get_if<std::string>()) {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
    if (ec == std::errc() && p == s->data() + s->size() && !s->empty()) return v;
  }
  return std::nullopt;
}

// Appends the object to out. The visitor picks the overload by the type held, and containers call
// back into this function for their members.
void xpc_encode_object(const XpcValue& value, XpcBytes& out) {
  struct Visitor {
    XpcBytes& out;
    void operator()(std::nullptr_t) { io::put_le(out, T_NULL, 4); }
    void operator()(bool b) {
      io::put_le(out, T_BOOL, 4);
      io::put_le(out, b ? 1 : 0, 4);
    }
    void operator()(std::int64_t i) {
      io::put_le(out, T_INT64, 4);
      io::put_le(out, static_cast<std::uint64_t>(i), 8);
    }
    void operator()(std::uint64_t u) {
      io::put_le(out, T_UINT64, 4);
      io::put_le(out, u, 8);
    }
    void operator()(double d) {
      std::uint64_t bits;
      std::memcpy(&bits, &d, 8);
      io::put_le(out, T_DOUBLE, 4);
      io::put_le(out, bits, 8);
    }
    void operator()(const XpcDate& d) {
      io::put_le(out, T_DATE, 4);
      io::put_le(out, static_cast<std::uint64_t>(d.ns), 8);
    }
    void operator()(const XpcBytes& b) {
      io::put_le(out, T_DATA, 4);
      io::put_le(out, static_cast<std::uint32_t>(b.size()), 4);
      out.insert(out.end(), b.begin(), b.end());
      pad4(out);
    }
    void operator()(const std::string& s) {
      io::put_le(out, T_STRING, 4);
      // The length counts the NUL but not the padding: "Handshake" is stored with length 10 and
      // fills 12 bytes.
      io::put_le(out, static_cast<std::uint32_t>(s.size() + 1), 4);
      put_cstring(out, s);
      pad4(out);
    }
    void operator()(const XpcUuid& u) {
      io::put_le(out, T_UUID, 4);
      out.insert(out.end(), u.bytes.begin(), u.bytes.end());
    }
    void operator()(const XpcArray& a) {
      io::put_le(out, T_ARRAY, 4);
      // The size is not known until the members are written, so a zero holds its place. The offset
      // is kept rather than a pointer, because out may reallocate as it grows.
      std::size_t at = out.size();
      io::put_le(out, 0, 4);
      io::put_le(out, static_cast<std::uint32_t>(a.size()), 4);
      for (const auto& e : a) xpc_encode_object(e, out);
      // Leaves out the type and the length word itself. An empty array therefore gets 4, for its
      // count alone.
      io::set_le(out.data() + at, static_cast<std::uint32_t>(out.size() - at - 4), 4);
    }
    void operator()(const XpcDict& d) {
      io::put_le(out, T_DICT, 4);
      std::size_t at = out.size();
      io::put_le(out, 0, 4);
      io::put_le(out, static_cast<std::uint32_t>(d.size()), 4);
      for (const auto& [k, e] : d) {
        // Keys carry no length, unlike string values; the decoder finds their end by the NUL.
        put_cstring(out, k);
        pad4(out);
        xpc_encode_object(e, out);
      }
      io::set_le(out.data() + at, static_cast<std::uint32_t>(out.size() - at - 4), 4);
    }
  };
  std::visit(Visitor{out}, value.v);
}

XpcBytes xpc_encode_payload(const XpcValue& value) {
  XpcBytes out;
  io::put_le(out, XPC_PAYLOAD_MAGIC, 4);
  io::put_le(out, 5, 4);
  xpc_encode_object(value, out);
  return out;
}

// Checks the magic word, passes over the version without testing it, and decodes a single object.
XpcValue xpc_decode_payload(const std::uint8_t* data, std::size_t size) {
  Cursor c(data, size);
  if (c.u32() != XPC_PAYLOAD_MAGIC) throw value_error("The XPC payload has a wrong magic number.");
  c.u32();  // version
  // Alignment counts from the start of the payload, which is itself 4-aligned in the wrapper.
  return decode_object(c, 0, 0);
}

std::string xpc_trace_text(const XpcValue& value) {
  struct Text {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const { return std::to_string(d); }
    std::string operator()(const XpcDate& d) const { return "date " + std::to_string(d.ns); }
    std::string operator()(const XpcBytes& b) const { return io::data_text(b.data(), b.size()); }
    std::string operator()(const std::string& t) const {
      return t.size() > 200 ? "<text, " + std::to_string(t.size()) + " characters>" : "\"" + t + "\"";
    }
    std::string operator()(const XpcUuid& u) const { return io::data_text(u.bytes.data(), u.bytes.size()); }
    std::string operator()(const XpcArray& a) const {
      std::string out = "[";
      for (std::size_t i = 0; i < a.size(); ++i) out += (i ? ", " : "") + xpc_trace_text(a[i]);
      return out + "]";
    }
    std::string operator()(const XpcDict& d) const {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, v] : d) {
        if (!first) out += ", ";
        first = false;
        std::size_t size = 0;
        if (auto b = v.get_if<XpcBytes>()) size = b->size();
        if (auto t = v.get_if<std::string>()) size = t->size();
        // Chosen by key name, before the value is turned into text, so a secret never enters the
        // trace; only the size of text or data is passed on. Other types pass size 0.
        out += k + ": " + (io::is_secret_name(k) ? io::masked(size) : xpc_trace_text(v));
      }
      return out + "}";
    }
  };
  return std::visit(Text{}, value.v);
}

namespace {

std::string message_text(const XpcMessage& m) {
  // The longest text has 39 characters, with a 20-digit id and 8 hex digits of flags, so 64 is
  // enough.
  char head[64];
  std::snprintf(head, sizeof head, "#%llu flags 0x%x ", static_cast<unsigned long long>(m.message_id),
                m.flags);
  return head + (m.payload ? xpc_trace_text(*m.payload) : std::string("(no payload)"));
}

}  // namespace

XpcBytes xpc_encode_message(const XpcMessage& message) {
  if (io::tracing()) io::trace("xpc", "->", message_text(message));
  XpcBytes payload;
  if (message.payload) payload = xpc_encode_payload(*message.payload);
  XpcBytes out;
  io::put_le(out, XPC_WRAPPER_MAGIC, 4);
  io::put_le(out, message.flags, 4);
  // Without a payload this is 0, which XpcReader::next turns back into a message with no payload.
  io::put_le(out, payload.size(), 8);
  io::put_le(out, message.message_id, 8);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// An empty body is still sent as an encoded empty dictionary of 20 bytes, only without
// XPC_DATA_PRESENT. That differs from a message with no payload at all, which callers build by
// hand.
XpcBytes xpc_build_request(const XpcDict& body, std::uint64_t message_id, bool wanting_reply) {
  XpcMessage m;
  m.flags = XPC_ALWAYS_SET;
  if (!body.empty()) m.flags |= XPC_DATA_PRESENT;
  if (wanting_reply) m.flags |= XPC_WANTING_REPLY;
  m.message_id = message_id;
  m.payload = XpcValue(body);
  return xpc_encode_message(m);
}

void XpcReader::feed(const std::uint8_t* data, std::size_t size) {
  buffer_.insert(buffer_.end(), data, data + size);
}

// Returns one message per call, so the caller repeats it until none comes back. A throw leaves the
// buffer as it was, and the same bytes would fail again.
std::optional<XpcMessage> XpcReader::next() {
  if (buffer_.size() < XPC_WRAPPER_HEADER) return std::nullopt;
  Cursor c(buffer_.data(), buffer_.size());
  if (c.u32() != XPC_WRAPPER_MAGIC) throw value_error("The XPC wrapper has a wrong magic number.");
  XpcMessage m;
  m.flags = c.u32();
  std::uint64_t body = c.u64();
  m.message_id = c.u64();
  // A sane peer never sends a message near this size; a larger length means a broken stream.
  if (body > (64u << 20)) throw value_error("The XPC message is too large.");
  // The header stays in the buffer and is read again on the next call, when more of the body may
  // have arrived.
  if (c.left() < body) return std::nullopt;
  if (body > 0) m.payload = xpc_decode_payload(buffer_.data() + XPC_WRAPPER_HEADER, body);
  // Comes after decoding, which reads straight from buffer_. Bytes of a following message stay at
  // the front for the next call.
  buffer_.erase(buffer_.begin(), buffer_.begin() + XPC_WRAPPER_HEADER + static_cast<std::ptrdiff_t>(body));
  if (io::tracing()) io::trace("xpc", "<-", message_text(m));
  return m;
}

}  // namespace zelvor::ios
