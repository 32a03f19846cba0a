/*
 * Checks the XPC encoder, decoder and stream reader against stored bytes and hand-built bad input.
 * Two sample dictionaries serve as the expected values: one is a handshake, the other holds many
 * value types side by side. Encoding must give the stored bytes, decoding must give the dictionary
 * back, and malformed payloads must throw.
 */
#include "ios/rsd/xpc.h"

#include <gtest/gtest.h>

#include "golden.h"
#include "platform/error.h"

using namespace zelvor::ios;

namespace {

XpcUuid uuid_of(std::initializer_list<int> b) {
  XpcUuid u;
  int i = 0;
  for (int x : b) u.bytes[i++] = static_cast<std::uint8_t>(x);
  return u;
}

XpcDict handshake() {
  return {{"MessageType", "Handshake"},
          {"MessagingProtocolVersion", std::uint64_t{7}},
          {"UUID", uuid_of({0x9c, 0x1b, 0xd1, 0xa0, 0x2b, 0x8e, 0x4b, 0x6e, 0x8d, 0x3a, 0x6f, 0x1e, 0x2c,
                            0x3d, 0x4e, 0x5f})},
          {"Properties", XpcDict{{"RemoteXPCVersionFlags", std::uint64_t{0x0100000000000006}},
                                 {"SensitivePropertiesVisible", true}}},
          {"Services", XpcDict{}}};
}

// The lengths straddle a 4-byte boundary: abc and its ending zero make 4 bytes, four makes 5, the
// entry named five holds 5 raw bytes and the one named empty none.
XpcDict all_types() {
  return {{"null", nullptr},
          {"yes", true},
          {"no", false},
          {"neg", std::int64_t{-42}},
          {"big", std::uint64_t{0xFFFFFFFFFFFFFFFF}},
          {"pi", 3.25},
          {"when", XpcDate{1700000000123456789}},
          {"five", XpcBytes{1, 2, 3, 4, 5}},
          {"empty", XpcBytes{}},
          {"abc", "abc"},
          {"four", "four"},
          {"id", uuid_of({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd,
                          0xee, 0xff})},
          {"list", XpcArray{"x", std::uint64_t{7}, XpcDict{{"k", "v"}}, XpcArray{}}},
          {"Port", "49664"}};
}

}  // namespace

TEST(Xpc, HandshakeMessageMatchesIndependentBytes) {
  EXPECT_EQ(xpc_build_request(handshake(), 0, false), golden("xpc_handshake.bin"));
}

TEST(Xpc, EveryTypeEncodesAndDecodesLikeTheKnownAnswer) {
  auto bytes = golden("xpc_all_types.bin");
  // Compared with stored bytes in both directions, so an encoder and a decoder that share one
  // mistake still fail.
  EXPECT_EQ(xpc_encode_payload(all_types()), bytes);
  XpcValue back = xpc_decode_payload(bytes.data(), bytes.size());
  EXPECT_EQ(back, XpcValue(all_types()));
  EXPECT_EQ(back.find("Port")->as_uint(), 49664u);
  EXPECT_EQ(back.string_at("abc"), "abc");
}

TEST(Xpc, ReaderJoinsMessagesSplitAnywhere) {
  auto one = golden("xpc_handshake.bin");
  XpcBytes stream = one;
  // A message without a body follows, so the reader must also finish a message that has no payload
  // and keep it apart from the one before.
  auto flag_only = xpc_encode_message({0x0201, 5, std::nullopt});
  stream.insert(stream.end(), flag_only.begin(), flag_only.end());
  for (std::size_t step : {1u, 7u, 24u, 1000u}) {
    XpcReader reader;
    std::vector<XpcMessage> got;
    for (std::size_t at = 0; at < stream.size(); at += step) {
      reader.feed(stream.data() + at, std::min(step, stream.size() - at));
      while (auto m = reader.next()) got.push_back(*m);
    }
    ASSERT_EQ(got.size(), 2u) << step;
    EXPECT_EQ(got[0].flags, 0x101u);
    EXPECT_EQ(*got[0].payload, XpcValue(handshake()));
    EXPECT_EQ(got[1].flags, 0x201u);
    EXPECT_EQ(got[1].message_id, 5u);
    EXPECT_FALSE(got[1].payload.has_value());
  }
}

TEST(Xpc, MalformedInputIsRejectedNotOverread) {
  auto good = golden("xpc_all_types.bin");
  struct Case {
    const char* name;
    XpcBytes bytes;
  };
  XpcBytes bad_magic = good;
  bad_magic[0] ^= 0xFF;
  // The hand-built payloads share eight leading bytes; little-endian fields come after them. Here
  // the type 0x6000 is one the decoder does not know.
  XpcBytes unknown_type = {0x42, 0x37, 0x13, 0x42, 5, 0, 0, 0, 0x00, 0x60, 0, 0};
  // The string claims 0x7fffffff bytes while four follow.
  XpcBytes huge_string = {0x42, 0x37, 0x13, 0x42, 5,    0,    0,   0, 0x00, 0x90,
                          0,    0,    0xff, 0xff, 0xff, 0x7f, 'a', 0, 0,    0};
  // A size of 4 covers just the count, leaving no room for the 9 entries it claims.
  XpcBytes dict_count_lies = {0x42, 0x37, 0x13, 0x42, 5, 0, 0, 0, 0x00, 0xF0, 0, 0, 4, 0, 0, 0, 9, 0, 0, 0};
  // The size of 8 holds the count and four key bytes, none of them the ending zero.
  XpcBytes key_without_end = {0x42, 0x37, 0x13, 0x42, 5, 0, 0, 0, 0x00, 0xF0, 0,   0,
                              8,    0,    0,    0,    1, 0, 0, 0, 'a',  'b',  'c', 'd'};
  std::vector<Case> cases = {{"bad magic", bad_magic},
                             {"cut", XpcBytes(good.begin(), good.begin() + 40)},
                             {"unknown type", unknown_type},
                             {"string longer than data", huge_string},
                             {"dictionary count beyond size", dict_count_lies},
                             {"key without end", key_without_end}};
  for (const auto& c : cases) {
    EXPECT_THROW(xpc_decode_payload(c.bytes.data(), c.bytes.size()), zelvor::Error) << c.name;
  }
  // Deep nesting is refused instead of exhausting the stack.
  XpcBytes deep = {0x42, 0x37, 0x13, 0x42, 5, 0, 0, 0};
  // Each round appends one more array header (type, a size of 8, a count of 1), so 200 rounds
  // claim 200 levels.
  for (int i = 0; i < 200; ++i) {
    for (std::uint8_t b : {0x00, 0xE0, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00})
      deep.push_back(b);
  }
  EXPECT_THROW(xpc_decode_payload(deep.data(), deep.size()), zelvor::Error);
}

TEST(Xpc, PortsReadAsStringsOrIntegers) {
  EXPECT_EQ(XpcValue("49664").as_uint(), 49664u);
  EXPECT_EQ(XpcValue(std::uint64_t{58783}).as_uint(), 58783u);
  EXPECT_EQ(XpcValue(std::int64_t{58783}).as_uint(), 58783u);
  // The whole text must be a number, so a trailing x or an empty string gives no value. A negative
  // integer and a boolean give none either, instead of wrapping or becoming 1.
  EXPECT_FALSE(XpcValue("49664x").as_uint());
  EXPECT_FALSE(XpcValue("").as_uint());
  EXPECT_FALSE(XpcValue(std::int64_t{-1}).as_uint());
  EXPECT_FALSE(XpcValue(true).as_uint());
}
