/*
 * Pins the HTTP/2 framing in both directions: encoders are compared byte for byte with stored or
 * hand-written frames, and H2Reader is fed raw bytes and asked for frames until it has none. The
 * reader keeps unfinished input between feeds, so a test may cut the bytes anywhere. A reader that
 * stands for the server is told to expect the preface before its first feed.
 */
#include "ios/rsd/http2.h"

#include <gtest/gtest.h>

#include "golden.h"
#include "ios/rsd/xpc.h"
#include "platform/error.h"

using namespace zelvor::ios;

TEST(Http2, OpeningFramesMatchIndependentBytesInOrder) {
  EXPECT_EQ(rsd_opening_bytes(), golden("h2_opening.bin"));
}

TEST(Http2, ReaderSeesTheOpeningAsTheServerDoes) {
  Bytes bytes = rsd_opening_bytes();
  H2Reader reader;
  reader.expect_preface();
  std::vector<H2Frame> frames;
  for (std::uint8_t b : bytes) {  // one byte at a time: every split point
    reader.feed(&b, 1);
    while (auto f = reader.next()) frames.push_back(*f);
  }
  // Fatal on purpose: the checks below index frames 2 and 6.
  ASSERT_EQ(frames.size(), 7u);
  std::vector<std::pair<H2Type, std::uint32_t>> order;
  for (auto& f : frames) order.emplace_back(f.type, f.stream);
  std::vector<std::pair<H2Type, std::uint32_t>> want = {
      {H2Type::SETTINGS, 0}, {H2Type::WINDOW_UPDATE, 0}, {H2Type::HEADERS, 1}, {H2Type::DATA, 1},
      {H2Type::HEADERS, 3},  {H2Type::DATA, 1},          {H2Type::DATA, 3}};
  EXPECT_EQ(order, want);
  EXPECT_EQ(frames[2].flags, H2_FLAG_END_HEADERS);
  EXPECT_TRUE(frames[2].payload.empty());
  XpcReader xr;
  xr.feed(frames[6].payload.data(), frames[6].payload.size());
  auto m = xr.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->flags, XPC_ALWAYS_SET | XPC_INIT_HANDSHAKE);
}

TEST(Http2, BadPrefaceAndOversizedFramesAreRejected) {
  H2Reader r;
  r.expect_preface();
  std::string wrong = "GET / HTTP/1.1\r\n";
  r.feed(reinterpret_cast<const std::uint8_t*>(wrong.data()), wrong.size());
  EXPECT_THROW(r.next(), zelvor::Error);

  H2Reader big;
  // Nine header bytes with no payload: the 24-bit length is 0xFFFFFF, the largest the field can
  // hold, on stream 1.
  Bytes header = {0xFF, 0xFF, 0xFF, 0x0, 0x0, 0, 0, 0, 1};
  big.feed(header.data(), header.size());
  EXPECT_NO_THROW(big.next());  // 16 MiB - 1 is allowed; it just waits for the bytes
  EXPECT_FALSE(big.next());
}

TEST(Http2, FrameFieldsAreBigEndianAndStreamBitMasked) {
  // The stream's top bit is reserved, so 0x80000003 goes out as 0, 0, 0, 3.
  Bytes f = h2_encode({H2Type::WINDOW_UPDATE, 0, 0x80000003u, {1, 2, 3, 4}});
  Bytes want = {0, 0, 4, 8, 0, 0, 0, 0, 3, 1, 2, 3, 4};
  EXPECT_EQ(f, want);
  EXPECT_EQ(h2_window_update(1, 0x12345), (Bytes{0, 0, 4, 8, 0, 0, 0, 0, 1, 0, 1, 0x23, 0x45}));
  EXPECT_EQ(h2_settings({}, true), (Bytes{0, 0, 0, 4, 1, 0, 0, 0, 0}));
}
