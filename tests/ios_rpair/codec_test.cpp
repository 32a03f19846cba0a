/*
 * Pins down the byte formats used in remote pairing: TLV8 items, OPACK values and the RPPairing
 * frame around a JSON message. Encoders are compared with exact bytes and their output is then
 * decoded again, so a mistake made alike in both directions still shows. Decoders also get cut-off
 * or overly nested input and must fail with a particular kind of error. The frame tests need no
 * socket, as BytesStream plays back a prepared message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "ios/rpair/opack.h"
#include "ios/rpair/rppairing.h"
#include "ios/rpair/tlv8.h"
#include "tests/fakes/lib/failure_kind.h"

using namespace zelvor;
using namespace zelvor::ios::rpair;

TEST(Tlv8, ValuesOver255BytesSplitIntoItemsOfTheSameTypeAndJoinAgain) {
  Bytes big(384);
  // The values wrap at 256, so the first piece ends in 254 and the second starts with 255; pieces
  // joined in the wrong order would not compare equal.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
  Bytes wire = Tlv8().add(Tlv::STATE, 3).add(Tlv::PUBLIC_KEY, big).add(Tlv::PROOF, Bytes(64, 7)).encode();
  // State (3 bytes), then 255 + 129 bytes of key, then the proof.
  ASSERT_EQ(wire.size(), 3u + 2 + 255 + 2 + 129 + 2 + 64);
  EXPECT_EQ(wire[3], 0x03);
  EXPECT_EQ(wire[4], 255);
  // The first piece's value fills positions 5 to 259, so the second header has its type at 260 and
  // its length at 261.
  EXPECT_EQ(wire[5 + 255], 0x03);
  EXPECT_EQ(wire[6 + 255], 129);
  auto back = Tlv8::decode(wire);
  EXPECT_EQ(back.get(Tlv::PUBLIC_KEY), big);
  EXPECT_EQ(back.state(), 3);
  EXPECT_EQ(back.get(Tlv::PROOF), Bytes(64, 7));
  EXPECT_FALSE(back.has(Tlv::ERROR_CODE));
  // A field missing from a well-formed message is a pairing failure, unlike bytes that can't be
  // split into items, which are a ValueError below.
  EXPECT_EQ(fakes::kind_of([&] { back.need(Tlv::SALT, "pair-setup M2"); }), "PairingError");

  struct Case {
    std::size_t size;
    std::vector<std::size_t> items;
  };
  // An empty value still takes one item of length 0. An exact multiple such as 510 gives two full
  // items and no empty one after them.
  for (const Case& c : {Case{0, {0}}, Case{1, {1}}, Case{255, {255}}, Case{256, {255, 1}},
                        Case{510, {255, 255}}, Case{511, {255, 255, 1}}}) {
    Bytes enc = Tlv8().add(Tlv::ENCRYPTED_DATA, Bytes(c.size, 0xAB)).encode();
    std::vector<std::size_t> lengths;
    // Steps over the two header bytes and the value. For 256 bytes the items start at 0 and 257,
    // and the walk ends at 260.
    for (std::size_t at = 0; at < enc.size(); at += 2 + enc[at + 1]) {
      EXPECT_EQ(enc[at], 0x05);
      lengths.push_back(enc[at + 1]);
    }
    EXPECT_EQ(lengths, c.items) << c.size;
    EXPECT_EQ(Tlv8::decode(enc).get(Tlv::ENCRYPTED_DATA), Bytes(c.size, 0xAB)) << c.size;
  }
  // The first input ends before its length byte; the second promises two bytes and holds one.
  for (const Bytes& bad : {Bytes{0x06}, Bytes{0x06, 0x02, 0x01}})
    EXPECT_EQ(fakes::kind_of([&] { Tlv8::decode(bad); }), "ValueError");
  EXPECT_FALSE(Tlv8::decode({}).has(Tlv::STATE));
}

// The Info dictionary of pair-setup M5, byte for byte as the references' tests have it.
TEST(Opack, PairSetupInfoMatchesTheReferenceBytes) {
  // The first byte is E0 plus 7 entries. A short text is 40 plus its length, so 46 opens "altIRK"
  // and 5B the 27-character key; short data is 70 plus its length, so 80 stands before 16 bytes.
  const Bytes wire = {0xe7, 0x46, 0x61, 0x6c, 0x74, 0x49, 0x52, 0x4b, 0x80, 0xe9, 0xe8, 0x2d, 0xc0, 0x6a,
                      0x49, 0x79, 0x6b, 0x56, 0x6f, 0x54, 0x00, 0x19, 0xb1, 0xc7, 0x7b, 0x46, 0x62, 0x74,
                      0x41, 0x64, 0x64, 0x72, 0x51, 0x31, 0x31, 0x3a, 0x32, 0x32, 0x3a, 0x33, 0x33, 0x3a,
                      0x34, 0x34, 0x3a, 0x35, 0x35, 0x3a, 0x36, 0x36, 0x43, 0x6d, 0x61, 0x63, 0x76, 0x11,
                      0x22, 0x33, 0x44, 0x55, 0x66, 0x5b, 0x72, 0x65, 0x6d, 0x6f, 0x74, 0x65, 0x70, 0x61,
                      0x69, 0x72, 0x69, 0x6e, 0x67, 0x5f, 0x73, 0x65, 0x72, 0x69, 0x61, 0x6c, 0x5f, 0x6e,
                      0x75, 0x6d, 0x62, 0x65, 0x72, 0x4c, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41,
                      0x41, 0x41, 0x41, 0x41, 0x49, 0x61, 0x63, 0x63, 0x6f, 0x75, 0x6e, 0x74, 0x49, 0x44,
                      0x48, 0x6c, 0x6f, 0x6c, 0x73, 0x73, 0x73, 0x73, 0x73, 0x45, 0x6d, 0x6f, 0x64, 0x65,
                      0x6c, 0x4e, 0x63, 0x6f, 0x6d, 0x70, 0x75, 0x74, 0x65, 0x72, 0x2d, 0x6d, 0x6f, 0x64,
                      0x65, 0x6c, 0x44, 0x6e, 0x61, 0x6d, 0x65, 0x46, 0x72, 0x65, 0x65, 0x65, 0x65, 0x65};
  // The entries are not in alphabetical order and the bytes follow the order given here, so the
  // dictionary has to keep it.
  Opack info(OpackDict{
      {"altIRK",
       Bytes{0xe9, 0xe8, '-', 0xc0, 'j', 'I', 'y', 'k', 'V', 'o', 'T', 0x00, 0x19, 0xb1, 0xc7, '{'}},
      {"btAddr", "11:22:33:44:55:66"},
      {"mac", Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}},
      {"remotepairing_serial_number", "AAAAAAAAAAAA"},
      {"accountID", "lolsssss"},
      {"model", "computer-model"},
      {"name", "reeeee"},
  });
  EXPECT_EQ(opack_encode(info), wire);
  Opack back = opack_decode(wire);
  EXPECT_EQ(back, info);
  ASSERT_TRUE(back.find("altIRK") && back.find("altIRK")->data());
  EXPECT_EQ(back.find("altIRK")->data()->size(), 16u);
  EXPECT_EQ(back.find("missing"), nullptr);
}

TEST(Opack, ScalarsSizesAndContainersRoundTrip) {
  struct Case {
    Opack value;
    Bytes wire;
  };
  // Integers up to 0x27 fit in the tag as 8 plus the value, so 0x27 is 2F and 0x28 is the first to
  // need a byte of its own. Wider ones take 2, 4 or 8 bytes, low byte first: 0x1FF is 31 FF 01.
  const std::vector<Case> cases = {
      {Opack(true), {0x01}},
      {Opack(false), {0x02}},
      {Opack(nullptr), {0x04}},
      {Opack(0), {0x08}},
      {Opack(0x27), {0x2F}},
      {Opack(0x28), {0x30, 0x28}},
      {Opack(0x1FF), {0x31, 0xFF, 0x01}},
      {Opack(std::uint64_t{0x12345678}), {0x32, 0x78, 0x56, 0x34, 0x12}},
      {Opack(std::uint64_t{1} << 40), {0x33, 0, 0, 0, 0, 0, 1, 0, 0}},
      {Opack(""), {0x40}},
      {Opack(Bytes{}), {0x70}},
      {Opack(OpackArray{}), {0xD0}},
      {Opack(OpackDict{}), {0xE0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(opack_encode(c.value), c.wire);
    EXPECT_EQ(opack_decode(c.wire), c.value);
  }
  // Lengths at the edges of the short form, and long text with a one- and two-byte length.
  for (std::size_t n : {std::size_t{0x20}, std::size_t{0x21}, std::size_t{0xFF}, std::size_t{0x100}}) {
    Bytes enc = opack_encode(Opack(std::string(n, 'x')));
    // A text of 0x20 bytes is the longest with its length in the tag, giving 60. From 0x21 the tag
    // is 61 with a one-byte length, and 0x100 needs 62 with two.
    EXPECT_EQ(enc[0], n <= 0x20 ? 0x40 + n : n <= 0xFF ? 0x61 : 0x62) << n;
    EXPECT_EQ(opack_decode(enc), Opack(std::string(n, 'x'))) << n;
    Bytes data_enc = opack_encode(Opack(Bytes(n, 1)));
    // Data follows the same steps from 70: 0x20 bytes give 90, then 91 and 92 take over.
    EXPECT_EQ(data_enc[0], n <= 0x20 ? 0x70 + n : n <= 0xFF ? 0x91 : 0x92) << n;
    EXPECT_EQ(opack_decode(data_enc), Opack(Bytes(n, 1))) << n;
  }
  // Fifteen or more members: open-ended with a terminator.
  OpackArray many(15, Opack(1));
  Bytes enc = opack_encode(Opack(many));
  // A low half of F means "read until the terminator", so it can't also stand for a count of 15;
  // 14 is the most a tag can hold.
  EXPECT_EQ(enc.front(), 0xDF);
  EXPECT_EQ(enc.back(), 0x03);
  EXPECT_EQ(opack_decode(enc), Opack(many));
  OpackDict nested{{"a", Opack(OpackDict{{"b", Opack(OpackArray{Opack("c"), Opack(true)})}})}};
  EXPECT_EQ(opack_decode(opack_encode(Opack(nested))), Opack(nested));
}

// In the first input A0 points to text number 0, the "abc" before it. Among the malformed ones, a
// lone A0 has nothing to point to, 08 08 leaves a byte over after a complete value, and forty D1
// bytes open arrays that never get a member.
TEST(Opack, ReadsWhatApplesEncoderWritesBeyondOurOwnOutput) {
  // A repeated text comes back as a reference to the first (as pyatv's encoder and Apple's write it).
  EXPECT_EQ(opack_decode({0xD2, 0x43, 'a', 'b', 'c', 0xA0}), Opack(OpackArray{Opack("abc"), Opack("abc")}));
  // A UUID is read as its 16 bytes.
  Bytes uuid{0x05, 0x12, 0x34, 0x56, 0x78, 0x12, 0x34, 0x56, 0x78,
             0x12, 0x34, 0x56, 0x78, 0x12, 0x34, 0x56, 0x78};
  // The tag byte is skipped, so a UUID compares equal to plain data of 16 bytes.
  EXPECT_EQ(opack_decode(uuid), Opack(Bytes(uuid.begin() + 1, uuid.end())));
  // A little-endian double.
  EXPECT_EQ(opack_decode({0x36, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}), Opack(1.0));
  // Malformed input of every kind fails as ValueError, never as a crash.
  for (const Bytes& bad : std::vector<Bytes>{{},
                                             {0x43, 'a'},
                                             {0xA0},
                                             {0xE1, 0x08, 0x08},
                                             {0xDF, 0x08},
                                             {0xFF},
                                             {0x08, 0x08},
                                             {0x61},
                                             Bytes(40, 0xD1)})
    EXPECT_EQ(fakes::kind_of([&] { opack_decode(bad); }), "ValueError");
}

namespace {

// A stream that reads from bytes given in advance.
class BytesStream : public ios::io::Stream {
 public:
  explicit BytesStream(Bytes bytes) : bytes_(std::move(bytes)) {}
  // Gives at most what is left, so the position can't pass the end; once everything is read it
  // returns 0. The deadline plays no part, as nothing here waits.
  std::size_t read_some(void* buffer, std::size_t n, ios::io::Deadline) override {
    std::size_t k = std::min(n, bytes_.size() - at_);
    std::memcpy(buffer, bytes_.data() + at_, k);
    at_ += k;
    return k;
  }
  void write_all(const void*, std::size_t, ios::io::Deadline) override {}
  void close() noexcept override {}
  int native_fd() const noexcept override { return -1; }

 private:
  Bytes bytes_;
  std::size_t at_ = 0;
};

// The length is two bytes, high byte first, and counts the text only. The text must stay within
// 65535 bytes, since higher bits of its size are dropped. The deep message below has 60013 bytes,
// written as EA 6D.
Bytes pairing_frame_of(const std::string& text) {
  Bytes out{'R', 'P', 'P', 'a', 'i', 'r', 'i', 'n', 'g'};
  out.push_back(static_cast<std::uint8_t>(text.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(text.size() & 0xFF));
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

}  // namespace

TEST(PairingFrame, AMessageNestedBeyondTheCapIsNotAJsonObject) {
  // A shallow message in the same kind of frame is read first, which shows that the helper's
  // framing is accepted and the refusal below has another cause.
  BytesStream sound(pairing_frame_of(R"({"message": {"plain": {"_0": {"event": 1}}}})"));
  EXPECT_EQ(rppairing_read(sound, ios::io::NO_DEADLINE)["message"]["plain"]["_0"]["event"], 1);
  // 30,000 levels fit one 64 KB frame; the parts of a message are copied later, level by level.
  BytesStream deep(
      pairing_frame_of("{\"message\": " + std::string(30000, '[') + std::string(30000, ']') + "}"));
  try {
    // The brackets are balanced and the text is valid JSON, so only the depth can lead to this
    // error.
    rppairing_read(deep, ios::io::NO_DEADLINE);
    ADD_FAILURE() << "accepted";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "The phone's pairing message is not a JSON object.");
  }
}
