/*
 * Turns messages into bytes and a byte stream back into messages. Going out, the arguments and
 * payload are joined into a body that follows a single fragment header. Coming in, DtxReader
 * buffers what feed is given; next cuts fragments off the front, gathers split bodies by channel
 * and identifier, and parses a body once it is whole. Both directions hand the message to the
 * trace. Numbers are little-endian, and lengths read from the stream are checked against the bytes
 * at hand before data is taken.
 */
#include "ios/dtx/dtx.h"

#include <cstring>

#include "ios/dtx/archiver.h"
#include "ios/io/bytes.h"
#include "ios/io/trace.h"
#include "platform/error.h"

namespace zelvor::ios {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads forward through bytes it does not own, so the pointers it returns last only as long as the
// caller's data.
class Cursor {
 public:
  Cursor(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  bool done() const { return pos_ == n_; }
  const std::uint8_t* take(std::size_t k) {
    // pos_ never passes n_, so this subtraction cannot wrap. Testing pos_ + k instead could
    // overflow when the stream gives a huge length.
    if (k > n_ - pos_) throw value_error("The DTX arguments are cut short.");
    const std::uint8_t* p = d_ + pos_;
    pos_ += k;
    return p;
  }
  std::uint64_t u(int n) { return io::get_le(take(static_cast<std::size_t>(n)), n); }

 private:
  const std::uint8_t* d_;
  std::size_t n_;
  std::size_t pos_ = 0;
};

}  // namespace

DtxAux DtxAux::object(const XpcValue& v) { return buffer(ns_archive(v)); }

XpcValue DtxMessage::payload_object() const {
  // Needed before decoding, because ns_unarchive refuses input shorter than 8 bytes.
  if (payload.empty()) return nullptr;
  return ns_unarchive(payload);
}

// No arguments give no bytes at all, not even a header, and dtx_decode_aux accepts that form. A
// single INT32 gives 12 bytes of key, kind and value behind the 16-byte header, 28 in all.
Bytes dtx_encode_aux(const std::vector<DtxAux>& aux) {
  if (aux.empty()) return {};
  Bytes body;
  for (const auto& a : aux) {
    io::put_le(body, 0x0A, 4);  // the empty key every entry carries
    io::put_le(body, a.kind, 4);
    // kind must match the alternative held in value, or std::get throws. The static makers of
    // DtxAux keep the two in step.
    switch (a.kind) {
      case DtxAux::STRING: {
        const auto& s = std::get<std::string>(a.value);
        io::put_le(body, s.size(), 4);
        body.insert(body.end(), s.begin(), s.end());
        break;
      }
      case DtxAux::BUFFER: {
        const auto& b = std::get<Bytes>(a.value);
        io::put_le(body, b.size(), 4);
        body.insert(body.end(), b.begin(), b.end());
        break;
      }
      case DtxAux::INT32:
        io::put_le(body, static_cast<std::uint32_t>(std::get<std::int32_t>(a.value)), 4);
        break;
      case DtxAux::INT64:
        io::put_le(body, static_cast<std::uint64_t>(std::get<std::int64_t>(a.value)), 8);
        break;
      case DtxAux::DOUBLE: {
        std::uint64_t bits;
        double d = std::get<double>(a.value);
        // Copies the bit pattern, where a cast would convert the number: 1.0 goes out as
        // 0x3FF0000000000000.
        std::memcpy(&bits, &d, 8);
        io::put_le(body, bits, 8);
        break;
      }
      case DtxAux::NUL:
        break;
    }
  }
  Bytes out;
  // Written last because the header holds the length of the finished entries.
  io::put_le(out, DTX_AUX_MAGIC, 8);
  io::put_le(out, body.size(), 8);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Reverses dtx_encode_aux. Entries carry no count, so they are read until the announced length is
// used up.
std::vector<DtxAux> dtx_decode_aux(const std::uint8_t* data, std::size_t size) {
  std::vector<DtxAux> out;
  if (size == 0) return out;
  Cursor c(data, size);
  if (c.u(8) != DTX_AUX_MAGIC) throw value_error("The DTX arguments have a wrong magic number.");
  std::uint64_t len = c.u(8);
  // The inner cursor covers just the announced length, so an entry that claims more than that
  // fails instead of reading on into what follows.
  Cursor e(c.take(len), len);
  while (!e.done()) {
    std::uint32_t key = static_cast<std::uint32_t>(e.u(4));
    if (key != 0x0A) throw value_error("A DTX argument has an unexpected key.");
    std::uint32_t kind = static_cast<std::uint32_t>(e.u(4));
    switch (kind) {
      case DtxAux::STRING: {
        std::uint32_t n = static_cast<std::uint32_t>(e.u(4));
        const std::uint8_t* p = e.take(n);
        out.push_back(DtxAux::str(std::string(reinterpret_cast<const char*>(p), n)));
        break;
      }
      case DtxAux::BUFFER: {
        std::uint32_t n = static_cast<std::uint32_t>(e.u(4));
        const std::uint8_t* p = e.take(n);
        out.push_back(DtxAux::buffer(Bytes(p, p + n)));
        break;
      }
      case DtxAux::INT32:
        out.push_back(DtxAux::i32(static_cast<std::int32_t>(e.u(4))));
        break;
      case 4:  // older peers write 64-bit integers as type 4
      case DtxAux::INT64:
        // Such an argument becomes a normal INT64, so encoding it again writes type 6 instead of
        // 4.
        out.push_back(DtxAux::i64(static_cast<std::int64_t>(e.u(8))));
        break;
      case DtxAux::DOUBLE: {
        std::uint64_t bits = e.u(8);
        double d;
        std::memcpy(&d, &bits, 8);
        out.push_back(DtxAux::dbl(d));
        break;
      }
      case DtxAux::NUL:
        out.push_back(DtxAux{});
        break;
      default:
        // The length of an entry follows from its kind. Without it the next entry cannot be found,
        // so the whole list is refused.
        throw value_error("A DTX argument has unknown type " + std::to_string(kind) + ".");
    }
  }
  return out;
}

// The 16-byte payload header holds the type, the argument size and the size of both parts without
// the header itself. With 28 bytes of arguments and 100 of payload it says 28 and 128, and the
// body is 144 bytes long.
Bytes dtx_encode_body(const DtxMessage& m) {
  Bytes aux = dtx_encode_aux(m.aux);
  Bytes out;
  io::put_le(out, static_cast<std::uint8_t>(m.type), 4);
  io::put_le(out, aux.size(), 4);
  io::put_le(out, aux.size() + m.payload.size(), 8);
  out.insert(out.end(), aux.begin(), aux.end());
  out.insert(out.end(), m.payload.begin(), m.payload.end());
  return out;
}

// Sets only the type, arguments and payload. The identifier, channel and reply flag come from the
// fragment header, and DtxReader::next fills them in.
void dtx_decode_body(const std::uint8_t* data, std::size_t size, DtxMessage& into) {
  if (size == 0) {  // a header-only message (some acknowledgements)
    // Must be set here, since a new DtxMessage starts as DISPATCH.
    into.type = DtxType::OK;
    return;
  }
  Cursor c(data, size);
  std::uint32_t flags = static_cast<std::uint32_t>(c.u(4));
  std::uint32_t aux_size = static_cast<std::uint32_t>(c.u(4));
  std::uint64_t total = c.u(8);
  // The three reads above have consumed 16 bytes, so size is at least that and the subtraction
  // cannot wrap. Requiring aux_size to fit in total does the same for total - aux_size below.
  if (total != size - DTX_PAYLOAD_HEADER_SIZE || aux_size > total)
    throw value_error("The DTX message sizes do not add up.");
  // The type is the low byte of the field. A number outside the enum is kept as it came.
  into.type = static_cast<DtxType>(flags & 0xFF);
  const std::uint8_t* aux = c.take(aux_size);
  into.aux = dtx_decode_aux(aux, aux_size);
  const std::uint8_t* payload = c.take(total - aux_size);
  into.payload.assign(payload, payload + (total - aux_size));
}

// Field order and widths must match the offsets in DtxReader::next: 4, 4, 2, 2, then five times 4,
// which makes 32 bytes.
Bytes dtx_encode_header(const DtxFragmentHeader& h) {
  Bytes out;
  io::put_le(out, DTX_MAGIC, 4);
  io::put_le(out, h.header_size, 4);
  io::put_le(out, h.index, 2);
  io::put_le(out, h.count, 2);
  io::put_le(out, h.data_size, 4);
  io::put_le(out, h.identifier, 4);
  io::put_le(out, h.conversation_index, 4);
  io::put_le(out, static_cast<std::uint32_t>(h.channel), 4);
  io::put_le(out, h.flags, 4);
  return out;
}

namespace {

// Goes by the alternative held in value, not by kind, so a mismatch between them does not matter
// here.
std::string aux_text(const DtxAux& a) {
  struct Text {
    std::string operator()(std::monostate) const { return "null"; }
    std::string operator()(const std::string& s) const { return "\"" + s + "\""; }
    std::string operator()(const std::vector<std::uint8_t>& b) const {
      // Archived objects (coordinates, options) are decoded; anything else by its size.
      try {
        return xpc_trace_text(ns_unarchive(b));
      } catch (const Error&) {
        return io::data_text(b.data(), b.size());
      }
    }
    std::string operator()(std::int32_t v) const { return std::to_string(v); }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return std::to_string(v); }
  };
  return std::visit(Text{}, a.value);
}

void trace_message(const char* direction, const DtxMessage& m) {
  // Comes first because the text below unarchives the payload and buffers, which is wasted work
  // when tracing is off.
  if (!io::tracing()) return;
  std::string text = "channel " + std::to_string(m.channel) + " #" + std::to_string(m.identifier) + "." +
                     std::to_string(m.conversation_index) + " type " +
                     std::to_string(static_cast<int>(m.type)) + (m.expects_reply ? " (reply wanted) " : " ");
  // A payload that does not decode is shown as raw data, so that tracing does not make the message
  // itself fail.
  try {
    text += m.payload.empty() ? std::string("-") : xpc_trace_text(m.payload_object());
  } catch (const Error&) {
    text += io::data_text(m.payload.data(), m.payload.size());
  }
  text += " args [";
  for (std::size_t i = 0; i < m.aux.size(); ++i) text += (i ? ", " : "") + aux_text(m.aux[i]);
  io::trace("dtx", direction, text + "]");
}

}  // namespace

// Index 0 and count 1 stay at the header's defaults, which makes this a complete message for the
// receiver. Bit 0 of the flags asks for a reply.
Bytes dtx_encode(const DtxMessage& m) {
  trace_message("->", m);
  Bytes body = dtx_encode_body(m);
  DtxFragmentHeader h;
  h.data_size = static_cast<std::uint32_t>(body.size());
  h.identifier = m.identifier;
  h.conversation_index = m.conversation_index;
  h.channel = m.channel;
  h.flags = m.expects_reply ? 1 : 0;
  Bytes out = dtx_encode_header(h);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Only stores bytes, in pieces of whatever size; errors in them surface in next.
void DtxReader::feed(const std::uint8_t* data, std::size_t size) {
  // Consumed bytes go only here, so pointers taken in next() stay valid while it runs.
  if (offset_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
    offset_ = 0;
  }
  buffer_.insert(buffer_.end(), data, data + size);
}

// Handles one fragment per pass. offset_ moves only once the fragment is fully buffered, so
// returning none leaves a cut one in place to be tried again after the next feed. Fragments of
// different messages may interleave, but those of one message must come in order.
std::optional<DtxMessage> DtxReader::next() {
  for (;;) {
    std::size_t have = buffer_.size() - offset_;
    if (have < DTX_HEADER_SIZE) return std::nullopt;
    const std::uint8_t* p = buffer_.data() + offset_;
    if (io::get_le(p, 4) != DTX_MAGIC) throw value_error("The DTX fragment has a wrong magic number.");
    DtxFragmentHeader h;
    h.header_size = static_cast<std::uint32_t>(io::get_le(p + 4, 4));
    h.index = static_cast<std::uint16_t>(io::get_le(p + 8, 2));
    h.count = static_cast<std::uint16_t>(io::get_le(p + 10, 2));
    h.data_size = static_cast<std::uint32_t>(io::get_le(p + 12, 4));
    h.identifier = static_cast<std::uint32_t>(io::get_le(p + 16, 4));
    h.conversation_index = static_cast<std::uint32_t>(io::get_le(p + 20, 4));
    h.channel = static_cast<std::int32_t>(io::get_le(p + 24, 4));
    h.flags = static_cast<std::uint32_t>(io::get_le(p + 28, 4));
    // A header may be longer than the 32 bytes read here; the rest is skipped, because the body is
    // located by header_size.
    if (h.header_size < DTX_HEADER_SIZE || h.header_size > 4096)
      throw value_error("The DTX header size is wrong.");
    if (h.count == 0 || h.index >= h.count) throw value_error("The DTX fragment numbering is wrong.");
    // Refused before waiting for the body, so an oversized message is not buffered first.
    if (h.data_size > max_) throw value_error("The DTX message is too large.");
    bool first_of_many = h.count > 1 && h.index == 0;
    // In the first of several fragments data_size is the total, not bytes that follow. A 100-byte
    // message in three fragments comes as a bare header saying 100, then for example bodies of 60
    // and 40.
    std::size_t body = first_of_many ? 0 : h.data_size;
    if (have < h.header_size + body) return std::nullopt;
    const std::uint8_t* b = p + h.header_size;
    offset_ += h.header_size + body;
    auto key = std::make_pair(h.channel, h.identifier);
    if (h.count == 1) {
      DtxMessage m;
      m.identifier = h.identifier;
      m.conversation_index = h.conversation_index;
      m.channel = h.channel;
      m.expects_reply = (h.flags & 1) != 0;
      dtx_decode_body(b, body, m);
      trace_message("<-", m);
      return m;
    }
    if (first_of_many) {
      if (partial_.size() >= 64) throw value_error("Too many DTX messages are unfinished.");
      Partial part;
      part.first = h;
      // A repeated first fragment starts its message over. The dropped bytes must leave held_,
      // which has to equal the sum of the unfinished bodies.
      if (auto old = partial_.find(key); old != partial_.end()) held_ -= old->second.body.size();
      partial_[key] = std::move(part);
      continue;
    }
    // Fragment 0 made the entry and next_index starts at 1, so a missing, repeated or swapped
    // fragment fails here.
    auto it = partial_.find(key);
    if (it == partial_.end() || it->second.next_index != h.index)
      throw value_error("A DTX fragment arrived out of order.");
    Partial& part = it->second;
    if (part.body.size() + body > part.first.data_size)
      throw value_error("The DTX fragments exceed their message.");
    if (held_ + body > max_) throw value_error("The unfinished DTX messages are too large.");
    part.body.insert(part.body.end(), b, b + body);
    held_ += body;
    ++part.next_index;
    if (part.next_index < h.count) continue;
    // The last fragment has arrived, so the sum must be exact: 60 and 30 bytes for an announced
    // 100 is an error.
    if (part.body.size() != part.first.data_size)
      throw value_error("The DTX fragments do not fill their message.");
    DtxMessage m;
    m.identifier = h.identifier;
    // The first fragment's header speaks for the message; the conversation index and flags of
    // later ones are not used.
    m.conversation_index = part.first.conversation_index;
    m.channel = h.channel;
    m.expects_reply = (part.first.flags & 1) != 0;
    // Subtracted before the move, which takes the body's size away. The entry is then erased
    // before parsing, so a body that fails to parse leaves nothing behind.
    held_ -= part.body.size();
    std::vector<std::uint8_t> whole = std::move(part.body);
    partial_.erase(it);
    dtx_decode_body(whole.data(), whole.size(), m);
    trace_message("<-", m);
    return m;
  }
}

}  // namespace zelvor::ios
