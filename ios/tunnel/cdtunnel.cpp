/*
 * Builds and reads the framed JSON handshake, then cuts the bytes that follow it into IPv6
 * packets. Received bytes go into CdTunnelReader until next() yields the reply, which
 * cdtunnel_parse_reply checks and turns into parameters. Whatever take_rest() then returns is the
 * start of the packet stream and has to reach Ipv6Splitter first, or packet boundaries are lost.
 * Both readers buffer partial input, so data may arrive in pieces of any size.
 */
#include "ios/tunnel/cdtunnel.h"

#include <cstring>

#include "ios/io/bytes.h"
#include "ios/io/socket_os.h"
#include "platform/error.h"
#include "platform/outside_json.h"

namespace zelvor::ios {
namespace {
const char MAGIC[] = "CDTunnel";
// Given apart from the array, whose terminating zero is not part of the frame.
constexpr std::size_t MAGIC_LEN = 8;

bool valid_ipv6(const std::string& s) {
  unsigned char buf[16];
  io::start_sockets();
  return inet_pton(AF_INET6, s.c_str(), buf) == 1;
}
}  // namespace

Bytes cdtunnel_frame(const nlohmann::json& body) { return cdtunnel_frame_text(body.dump()); }

Bytes cdtunnel_frame_text(const std::string& text) {
  // The length field has 16 bits; a longer text would be announced too short and the reader would
  // cut it early.
  if (text.size() > 0xFFFF) throw value_error("The tunnel handshake is too long.");
  Bytes out(MAGIC, MAGIC + MAGIC_LEN);
  // High byte first: 300 bytes of text are announced as 01 2C.
  out.push_back(static_cast<std::uint8_t>(text.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(text.size() & 0xFF));
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

Bytes cdtunnel_request(std::uint32_t mtu) {
  // The ordered type keeps "type" ahead of "mtu"; plain json would sort the keys.
  nlohmann::ordered_json j;
  j["type"] = "clientHandshakeRequest";
  j["mtu"] = mtu;
  return cdtunnel_frame_text(j.dump());
}

CdTunnelParams cdtunnel_parse_reply(const nlohmann::json& reply) {
  CdTunnelParams p;
  if (!reply.is_object()) throw value_error("The tunnel handshake reply is not an object.");
  auto cp = reply.find("clientParameters");
  if (cp == reply.end() || !cp->is_object())
    throw value_error("The tunnel handshake reply has no clientParameters.");
  auto str = [](const nlohmann::json& o, const char* key) -> std::string {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string())
      throw value_error(std::string("The tunnel handshake reply has no ") + key + ".");
    return it->get<std::string>();
  };
  p.client_address = str(*cp, "address");
  // The netmask may be absent and is then empty, while the other fields are required.
  p.netmask = cp->value("netmask", std::string{});
  auto mtu = cp->find("mtu");
  if (mtu == cp->end() || !mtu->is_number_unsigned())
    throw value_error("The tunnel handshake reply has no mtu.");
  // Compared at 64 bits before narrowing, so 4294968576 is refused instead of wrapping to 1280,
  // the smallest MTU IPv6 allows.
  std::uint64_t m = mtu->get<std::uint64_t>();
  if (m < 1280 || m > 65535) throw value_error("The tunnel handshake reply has an unusable mtu.");
  p.mtu = static_cast<std::uint32_t>(m);
  p.server_address = str(reply, "serverAddress");
  auto port = reply.find("serverRSDPort");
  if (port == reply.end() || !port->is_number_unsigned() || port->get<std::uint64_t>() == 0 ||
      port->get<std::uint64_t>() > 65535)
    throw value_error("The tunnel handshake reply has no serverRSDPort.");
  p.server_rsd_port = static_cast<std::uint16_t>(port->get<std::uint64_t>());
  if (!valid_ipv6(p.client_address) || !valid_ipv6(p.server_address))
    throw value_error("The tunnel handshake reply has an address that is not IPv6.");
  return p;
}

// The numbers come from unsigned fields, which cdtunnel_parse_reply insists on; a signed int
// placed here would be rejected there.
nlohmann::json cdtunnel_reply_json(const CdTunnelParams& p) {
  return {{"type", "serverHandshakeResponse"},
          {"clientParameters", {{"address", p.client_address}, {"mtu", p.mtu}, {"netmask", p.netmask}}},
          {"serverAddress", p.server_address},
          {"serverRSDPort", p.server_rsd_port}};
}

void CdTunnelReader::feed(const std::uint8_t* data, std::size_t size) {
  buffer_.insert(buffer_.end(), data, data + size);
}

std::optional<nlohmann::json> CdTunnelReader::next() {
  // Compares as much of the magic as has arrived, so a wrong peer fails at its first differing
  // byte instead of leaving the caller waiting for ten.
  std::size_t have = std::min(buffer_.size(), MAGIC_LEN);
  if (have > 0 && std::memcmp(buffer_.data(), MAGIC, have) != 0)
    throw value_error("The tunnel handshake has a wrong magic.");
  if (buffer_.size() < MAGIC_LEN + 2) return std::nullopt;
  std::size_t len = io::get_be(buffer_.data() + MAGIC_LEN, 2);
  if (buffer_.size() < MAGIC_LEN + 2 + len) return std::nullopt;
  auto begin = buffer_.begin() + MAGIC_LEN + 2;
  auto end = begin + static_cast<std::ptrdiff_t>(len);
  // Capped nesting: the reply is copied on its way out, which recurses once per level.
  std::optional<nlohmann::json> j = try_parse_outside_json(
      std::string_view(reinterpret_cast<const char*>(buffer_.data()) + MAGIC_LEN + 2, len));
  if (!j) throw value_error("The tunnel handshake is not JSON.");
  // Erased only after parsing, which reads straight from the buffer; bytes past this frame stay
  // for take_rest().
  buffer_.erase(buffer_.begin(), end);
  return j;
}

// Call it after next() has returned the reply; earlier, it would carry off part of the handshake.
Bytes CdTunnelReader::take_rest() { return std::exchange(buffer_, {}); }

void Ipv6Splitter::feed(const std::uint8_t* data, std::size_t size) {
  // Packets already returned are dropped here, once per feed, so next() only advances offset_ and
  // need not shift the buffer for each packet.
  if (offset_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
    offset_ = 0;
  }
  buffer_.insert(buffer_.end(), data, data + size);
}

std::optional<Bytes> Ipv6Splitter::next() {
  std::size_t have = buffer_.size() - offset_;
  if (have < 40) return std::nullopt;
  const std::uint8_t* p = buffer_.data() + offset_;
  if ((p[0] >> 4) != 6) throw value_error("The tunnel carried a packet that is not IPv6.");
  // The length at bytes 4 and 5 leaves out the fixed header: 1240 there means a packet of 1280
  // bytes.
  std::size_t total = 40 + io::get_be(p + 4, 2);
  if (have < total) return std::nullopt;
  Bytes packet(p, p + total);
  offset_ += total;
  return packet;
}

}  // namespace zelvor::ios
