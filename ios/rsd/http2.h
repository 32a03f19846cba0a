#pragma once
// The few HTTP/2 frames that RemoteXPC uses. Hand-written because the phone checks the order of the
// opening frames, which general HTTP/2 libraries schedule on their own.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelvor::ios {

using Bytes = std::vector<std::uint8_t>;

enum class H2Type : std::uint8_t {
  DATA = 0x0,
  HEADERS = 0x1,
  RST_STREAM = 0x3,
  SETTINGS = 0x4,
  PING = 0x6,
  GOAWAY = 0x7,
  WINDOW_UPDATE = 0x8,
};

constexpr std::uint8_t H2_FLAG_ACK = 0x1;
constexpr std::uint8_t H2_FLAG_END_HEADERS = 0x4;
constexpr std::uint16_t H2_SETTINGS_MAX_CONCURRENT_STREAMS = 0x3;
constexpr std::uint16_t H2_SETTINGS_INITIAL_WINDOW_SIZE = 0x4;
constexpr std::uint32_t H2_DEFAULT_WINDOW = 65535;
constexpr std::uint32_t RSD_WINDOW = 16 * 1024 * 1024;
constexpr std::uint32_t RSD_ROOT_STREAM = 1;
constexpr std::uint32_t RSD_REPLY_STREAM = 3;
extern const std::string H2_PREFACE;

struct H2Frame {
  H2Type type = H2Type::DATA;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  Bytes payload;
};

Bytes h2_encode(const H2Frame& frame);
Bytes h2_settings(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& settings, bool ack = false);
Bytes h2_window_update(std::uint32_t stream, std::uint32_t increment);
Bytes h2_data(std::uint32_t stream, const Bytes& payload);
Bytes h2_headers(std::uint32_t stream);  // empty header block, END_HEADERS

// The client's opening: preface, SETTINGS, WINDOW_UPDATE, HEADERS(1), DATA(1, empty dictionary),
// HEADERS(3), DATA(1, flags 0x201), DATA(3, ALWAYS_SET|INIT_HANDSHAKE), in exactly that order.
Bytes rsd_opening_bytes();

// Splits a byte stream into frames.
class H2Reader {
 public:
  void feed(const std::uint8_t* data, std::size_t size);
  // Skips the 24-byte client preface first (server side).
  void expect_preface() { want_preface_ = true; }
  // The next whole frame; none when more bytes are needed. A bad preface or an oversized frame raises.
  std::optional<H2Frame> next();

 private:
  Bytes buffer_;
  bool want_preface_ = false;
};

}  // namespace zelvor::ios
