/*
 * Writes and reads HTTP/2 frames as plain bytes, with no connection object and no window
 * accounting. Each builder fills an H2Frame and passes it to h2_encode, and rsd_opening_bytes
 * joins several results into one block to be written at once. In the other direction H2Reader
 * collects bytes through feed, and next cuts one frame at a time off the front, so a caller feeds
 * once and then calls next until it returns none.
 */
#include "ios/rsd/http2.h"

#include <algorithm>

#include "ios/io/bytes.h"
#include "ios/rsd/xpc.h"
#include "platform/error.h"

namespace zelvor::ios {

const std::string H2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

namespace {
// Larger than any frame the phone sends (its SETTINGS leave MAX_FRAME_SIZE at the 16 KiB default).
constexpr std::size_t MAX_FRAME = 1 << 24;
}  // namespace

Bytes h2_encode(const H2Frame& frame) {
  Bytes out;
  out.reserve(9 + frame.payload.size());
  // The length field has three bytes and counts the payload alone, not the nine header bytes.
  io::put_be(out, frame.payload.size(), 3);
  out.push_back(static_cast<std::uint8_t>(frame.type));
  out.push_back(frame.flags);
  // The top bit of the stream word is reserved in HTTP/2 and is sent as zero.
  io::put_be(out, frame.stream & 0x7FFFFFFFu, 4);
  out.insert(out.end(), frame.payload.begin(), frame.payload.end());
  return out;
}

Bytes h2_settings(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& settings, bool ack) {
  // SETTINGS concern the whole connection, so they travel on stream 0.
  H2Frame f{H2Type::SETTINGS, static_cast<std::uint8_t>(ack ? H2_FLAG_ACK : 0), 0, {}};
  for (auto [id, value] : settings) {
    io::put_be(f.payload, id, 2);
    io::put_be(f.payload, value, 4);
  }
  return h2_encode(f);
}

Bytes h2_window_update(std::uint32_t stream, std::uint32_t increment) {
  H2Frame f{H2Type::WINDOW_UPDATE, 0, stream, {}};
  io::put_be(f.payload, increment & 0x7FFFFFFFu, 4);
  return h2_encode(f);
}

Bytes h2_data(std::uint32_t stream, const Bytes& payload) {
  return h2_encode({H2Type::DATA, 0, stream, payload});
}

Bytes h2_headers(std::uint32_t stream) {
  return h2_encode({H2Type::HEADERS, H2_FLAG_END_HEADERS, stream, {}});
}

Bytes rsd_opening_bytes() {
  Bytes out(H2_PREFACE.begin(), H2_PREFACE.end());
  auto add = [&](const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); };
  add(h2_settings(
      {{H2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}, {H2_SETTINGS_INITIAL_WINDOW_SIZE, RSD_WINDOW}}));
  // The initial window setting covers streams only; the connection's window grows by WINDOW_UPDATE
  // on stream 0. It starts at 65535, so the increment is 16777216 - 65535 = 16711681.
  add(h2_window_update(0, RSD_WINDOW - H2_DEFAULT_WINDOW));
  add(h2_headers(RSD_ROOT_STREAM));
  add(h2_data(RSD_ROOT_STREAM, xpc_build_request({}, 0, false)));
  add(h2_headers(RSD_REPLY_STREAM));
  add(h2_data(RSD_ROOT_STREAM, xpc_encode_message({0x0201, 0, std::nullopt})));
  add(h2_data(RSD_REPLY_STREAM, xpc_encode_message({XPC_ALWAYS_SET | XPC_INIT_HANDSHAKE, 0, std::nullopt})));
  return out;
}

void H2Reader::feed(const std::uint8_t* data, std::size_t size) {
  buffer_.insert(buffer_.end(), data, data + size);
}

std::optional<H2Frame> H2Reader::next() {
  if (want_preface_) {
    // Compares as much of the preface as has arrived, so a wrong first byte fails at once instead
    // of waiting for all 24.
    std::size_t have = std::min(buffer_.size(), H2_PREFACE.size());
    if (!std::equal(buffer_.begin(), buffer_.begin() + have, H2_PREFACE.begin()))
      throw value_error("The HTTP/2 client preface is wrong.");
    if (have < H2_PREFACE.size()) return std::nullopt;
    buffer_.erase(buffer_.begin(), buffer_.begin() + H2_PREFACE.size());
    want_preface_ = false;
  }
  if (buffer_.size() < 9) return std::nullopt;
  std::size_t len = io::get_be(buffer_.data(), 3);
  if (len > MAX_FRAME) throw value_error("The HTTP/2 frame is too large.");
  // Nothing has been removed yet, so the next call reads the same header again once more bytes are
  // in.
  if (buffer_.size() < 9 + len) return std::nullopt;
  H2Frame f;
  f.type = static_cast<H2Type>(buffer_[3]);
  f.flags = buffer_[4];
  f.stream = static_cast<std::uint32_t>(io::get_be(buffer_.data() + 5, 4)) & 0x7FFFFFFFu;
  f.payload.assign(buffer_.begin() + 9, buffer_.begin() + 9 + static_cast<std::ptrdiff_t>(len));
  // The payload was copied out above, so the frame does not depend on the buffer.
  buffer_.erase(buffer_.begin(), buffer_.begin() + 9 + static_cast<std::ptrdiff_t>(len));
  return f;
}

}  // namespace zelvor::ios
