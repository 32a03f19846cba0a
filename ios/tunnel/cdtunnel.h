#pragma once
// CDTunnel: the JSON handshake that opens the phone's packet tunnel, and the split of the raw IPv6
// packets that follow it on the same stream.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvor::ios {

using Bytes = std::vector<std::uint8_t>;

struct CdTunnelParams {
  std::string client_address;  // ours, e.g. fdxx::2
  std::uint32_t mtu = 1280;
  std::string netmask;
  std::string server_address;  // the phone's, e.g. fdxx::1
  std::uint16_t server_rsd_port = 0;
};

constexpr std::uint32_t CDTUNNEL_REQUEST_MTU = 16000;

// "CDTunnel" + u16 big-endian length + JSON.
Bytes cdtunnel_frame(const nlohmann::json& body);
Bytes cdtunnel_frame_text(const std::string& json_text);
Bytes cdtunnel_request(std::uint32_t mtu = CDTUNNEL_REQUEST_MTU);
// Reads the reply's fields; a ValueError names what is missing or wrong.
CdTunnelParams cdtunnel_parse_reply(const nlohmann::json& reply);
nlohmann::json cdtunnel_reply_json(const CdTunnelParams& params);

// Reads one CDTunnel frame from a byte stream; the bytes after it belong to the packet stream.
class CdTunnelReader {
 public:
  void feed(const std::uint8_t* data, std::size_t size);
  std::optional<nlohmann::json> next();
  Bytes take_rest();

 private:
  Bytes buffer_;
};

// Delimits back-to-back IPv6 packets by their 40-byte header and payload length.
class Ipv6Splitter {
 public:
  void feed(const std::uint8_t* data, std::size_t size);
  // The next whole packet; none when more bytes are needed. A non-IPv6 header raises a ValueError.
  std::optional<Bytes> next();
  std::size_t buffered() const { return buffer_.size() - offset_; }

 private:
  Bytes buffer_;
  std::size_t offset_ = 0;
};

}  // namespace zelvor::ios
