/*
 * Covers the tunnel handshake framing and the splitting of the IPv6 packet stream that follows it.
 * A frame is an eight-byte magic, a two-byte big-endian length and JSON text. CdTunnelReader
 * collects bytes until a frame is whole, cdtunnel_parse_reply validates its JSON, and the bytes
 * left in the reader are handed through take_rest to Ipv6Splitter. Both readers work by feed
 * followed by next, which returns nothing while data is incomplete and throws on wrong data.
 */
#include "ios/tunnel/cdtunnel.h"

#include <gtest/gtest.h>

#include "platform/error.h"

using namespace zelvor::ios;

TEST(CdTunnel, RequestBytesAreMagicLengthJson) {
  Bytes r = cdtunnel_request();
  std::string json = R"({"type":"clientHandshakeRequest","mtu":16000})";
  // The JSON is 45 bytes long, so the high length byte is 0. Comparing raw bytes also fixes the
  // key order, type before mtu.
  Bytes want = {'C', 'D', 'T', 'u', 'n', 'n', 'e', 'l', 0, static_cast<std::uint8_t>(json.size())};
  want.insert(want.end(), json.begin(), json.end());
  EXPECT_EQ(r, want);
}

TEST(CdTunnel, ReplyIsParsedAndPacketsAfterItAreKept) {
  std::string json =
      R"({"clientParameters":{"address":"fd12:3456::2","mtu":1280,"netmask":"ffff:ffff:ffff:ffff::"},)"
      R"("serverAddress":"fd12:3456::1","serverRSDPort":52000,"type":"serverHandshakeResponse"})";
  Bytes stream = {'C',
                  'D',
                  'T',
                  'u',
                  'n',
                  'n',
                  'e',
                  'l',
                  static_cast<std::uint8_t>(json.size() >> 8),
                  static_cast<std::uint8_t>(json.size() & 0xFF)};
  stream.insert(stream.end(), json.begin(), json.end());
  Bytes packet(48, 0);
  // The high four bits of the first byte are the IP version, 6. Bytes 4 and 5 hold the payload
  // length, so 8 here plus the 40-byte header gives the 48 bytes of the packet.
  packet[0] = 0x60;
  packet[5] = 8;
  stream.insert(stream.end(), packet.begin(), packet.end());

  CdTunnelReader r;
  std::optional<nlohmann::json> got;
  for (std::uint8_t b : stream) {
    // Feeding single bytes puts a split at every position, inside the magic and the length too.
    // Once the reply is out, next is no longer called and the packet bytes just gather in the
    // reader.
    r.feed(&b, 1);
    if (!got) got = r.next();
  }
  ASSERT_TRUE(got);
  CdTunnelParams p = cdtunnel_parse_reply(*got);
  EXPECT_EQ(p.client_address, "fd12:3456::2");
  EXPECT_EQ(p.server_address, "fd12:3456::1");
  EXPECT_EQ(p.server_rsd_port, 52000);
  EXPECT_EQ(p.mtu, 1280u);
  Bytes rest = r.take_rest();
  Ipv6Splitter s;
  s.feed(rest.data(), rest.size());
  auto pk = s.next();
  ASSERT_TRUE(pk);
  EXPECT_EQ(*pk, packet);
  EXPECT_FALSE(s.next());
}

TEST(CdTunnel, BadRepliesNameTheProblem) {
  auto base = cdtunnel_reply_json({"fd00::2", 1500, "ffff:ffff:ffff:ffff::", "fd00::1", 58783});
  // The unedited reply must pass; otherwise the cases below could fail for a reason other than
  // their own edit.
  EXPECT_NO_THROW(cdtunnel_parse_reply(base));
  std::vector<std::pair<const char*, nlohmann::json>> cases;
  auto without = [&](const char* what, auto edit) {
    // Each case edits a fresh copy of base, so faults do not add up from one case to the next.
    nlohmann::json j = base;
    edit(j);
    cases.emplace_back(what, j);
  };
  without("no clientParameters", [](auto& j) { j.erase("clientParameters"); });
  without("no address", [](auto& j) { j["clientParameters"].erase("address"); });
  without("address not IPv6", [](auto& j) { j["clientParameters"]["address"] = "10.0.0.2"; });
  without("tiny mtu", [](auto& j) { j["clientParameters"]["mtu"] = 100; });
  without("mtu as text", [](auto& j) { j["clientParameters"]["mtu"] = "1500"; });
  without("no port", [](auto& j) { j.erase("serverRSDPort"); });
  // Ports are 16 bits wide, so 70000 would wrap to 4464 if it were narrowed without a range check.
  without("port too big", [](auto& j) { j["serverRSDPort"] = 70000; });
  without("server not IPv6", [](auto& j) { j["serverAddress"] = "phone"; });
  for (auto& [what, j] : cases) EXPECT_THROW(cdtunnel_parse_reply(j), zelvor::Error) << what;

  CdTunnelReader r;
  // The third byte already differs from the magic, so the reader must refuse without waiting for a
  // full header.
  Bytes wrong = {'C', 'D', 'X'};
  r.feed(wrong.data(), wrong.size());
  EXPECT_THROW(r.next(), zelvor::Error);

  // A handshake nested 30,000 levels deep fits one frame; it is refused rather than copied level by level.
  std::string deep = std::string(30000, '[') + std::string(30000, ']');
  // The text is 60,000 bytes, below the 65,535 that the two-byte length can express.
  Bytes frame = cdtunnel_frame_text(deep);
  CdTunnelReader d;
  d.feed(frame.data(), frame.size());
  // The message is compared so that some other zelvor::Error does not pass for this refusal.
  try {
    d.next();
    ADD_FAILURE() << "accepted";
  } catch (const zelvor::Error& e) {
    EXPECT_STREQ(e.what(), "The tunnel handshake is not JSON.");
  }
}

TEST(CdTunnel, SplitterRejectsNonIpv6AndWaitsForWholePackets) {
  Ipv6Splitter s;
  Bytes head(40, 0);
  head[0] = 0x60;
  // Byte 4 is the high half of the length, so 0x01 means 0x0100.
  head[4] = 0x01;  // 256 bytes of payload announced
  s.feed(head.data(), head.size());
  EXPECT_FALSE(s.next());
  Bytes rest(256, 7);
  s.feed(rest.data(), rest.size());
  auto p = s.next();
  ASSERT_TRUE(p);
  // 40 header bytes plus 256 of payload. Taking the packet leaves the splitter at a packet
  // boundary, so the next byte fed is read as a version.
  EXPECT_EQ(p->size(), 296u);
  Bytes v4(40, 0);
  // The high four bits are 4, an IPv4 header.
  v4[0] = 0x45;
  s.feed(v4.data(), v4.size());
  EXPECT_THROW(s.next(), zelvor::Error);
}
