/*
 * Checks the DTX message codec against bytes laid out by hand, so that encoder and decoder are not
 * merely tested against each other. header builds a fragment header, body builds a payload header
 * with two fixed auxiliary arguments, and cat joins them into streams. The streams go through
 * DtxReader, where feed adds bytes and next is called until it has no message left. Further tests
 * cover auxiliary arguments, malformed streams and, on Linux, the memory taken by messages that
 * were announced but not finished.
 */
#include "ios/dtx/dtx.h"

#include <gtest/gtest.h>

#include "golden.h"
#include "ios/dtx/archiver.h"
#include "platform/error.h"

using namespace zelvor::ios;
using B = std::vector<std::uint8_t>;

namespace {

// Appends the low n bytes of v, least significant first: le(h, 0x1F3D5B79, 4) gives 79 5B 3D 1F.
void le(B& out, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A fragment header written field by field, as the wire description lays it out.
B header(std::uint16_t index, std::uint16_t count, std::uint32_t size, std::uint32_t id, std::uint32_t conv,
         std::int32_t channel, std::uint32_t flags, std::uint32_t header_size = 32) {
  B h;
  // The fields from here to the flags add up to 32 bytes. A larger header_size is filled up with
  // 0xEE, so 40 adds eight bytes; a smaller one changes just the announced number, which the short
  // header case relies on.
  le(h, 0x1F3D5B79, 4);
  le(h, header_size, 4);
  le(h, index, 2);
  le(h, count, 2);
  le(h, size, 4);
  le(h, id, 4);
  le(h, conv, 4);
  // A negative channel goes out in two's complement: -2 becomes FE FF FF FF.
  le(h, static_cast<std::uint32_t>(channel), 4);
  le(h, flags, 4);
  while (h.size() < header_size) h.push_back(0xEE);
  return h;
}

// Payload header + aux(int32 7, string "hi") + payload bytes, all by hand.
B body(std::uint8_t type, const B& payload) {
  B aux_entries;
  // Every entry starts with 0x0A and a type word. Type 3 is followed by the four-byte integer,
  // type 1 by a length and that many bytes, so the two entries take 12 and 14 bytes.
  le(aux_entries, 0x0A, 4);
  le(aux_entries, 3, 4);
  le(aux_entries, 7, 4);
  le(aux_entries, 0x0A, 4);
  le(aux_entries, 1, 4);
  le(aux_entries, 2, 4);
  aux_entries.push_back('h');
  aux_entries.push_back('i');
  B aux;
  le(aux, 0x1F0, 8);
  // The length counts the entries without this 16-byte prefix: 26, for an aux block of 42 bytes.
  le(aux, aux_entries.size(), 8);
  aux.insert(aux.end(), aux_entries.begin(), aux_entries.end());
  B b;
  le(b, type, 4);
  le(b, aux.size(), 4);
  // The total covers aux and payload but not the 16-byte payload header. With a two-byte payload
  // it is 44, and the whole body is 60 bytes.
  le(b, aux.size() + payload.size(), 8);
  b.insert(b.end(), aux.begin(), aux.end());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

B cat(std::initializer_list<B> parts) {
  B out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

TEST(Dtx, EncodesTheHandBuiltLayout) {
  DtxMessage m;
  m.identifier = 5;
  m.channel = -2;
  m.expects_reply = true;
  m.type = DtxType::DISPATCH;
  m.aux = {DtxAux::i32(7), DtxAux::str("hi")};
  m.payload = {0xAA, 0xBB};
  B b = body(2, {0xAA, 0xBB});
  // The message fields map onto the header as id 5, conversation 0, channel -2 and flag 1 for the
  // expected reply; the type, 2, goes into the body instead.
  EXPECT_EQ(dtx_encode(m), cat({header(0, 1, static_cast<std::uint32_t>(b.size()), 5, 0, -2, 1), b}));
}

TEST(Dtx, ReadsSingleAndMultiFragmentMessagesAcrossSplits) {
  B payload = golden("ns_selector.bin");
  B whole = body(2, payload);
  // The cut ignores field boundaries, so the second message can be parsed only after its two body
  // fragments are joined.
  std::size_t half = whole.size() / 2;
  B stream = cat({
      header(0, 1, static_cast<std::uint32_t>(whole.size()), 1, 0, 0, 1), whole,
      // three fragments: the first announces the size and has no body; a longer header is skipped
      header(0, 3, static_cast<std::uint32_t>(whole.size()), 2, 1, 3, 0, 40),
      header(1, 3, static_cast<std::uint32_t>(half), 2, 1, 3, 0),
      B(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(half)),
      header(2, 3, static_cast<std::uint32_t>(whole.size() - half), 2, 1, 3, 0),
      B(whole.begin() + static_cast<std::ptrdiff_t>(half), whole.end()),
      header(0, 1, 0, 3, 1, 0, 0),  // a header-only acknowledgement
  });
  // 1 splits at every byte, 13 falls out of step with the headers, 32 matches the usual header
  // size, and 4096 can deliver several messages in one feed.
  for (std::size_t step : {1u, 13u, 32u, 4096u}) {
    DtxReader r;
    std::vector<DtxMessage> got;
    for (std::size_t at = 0; at < stream.size(); at += step) {
      r.feed(stream.data() + at, std::min(step, stream.size() - at));
      while (auto m = r.next()) got.push_back(*m);
    }
    // Stops here on a wrong count, because the checks below index got directly.
    ASSERT_EQ(got.size(), 3u) << step;
    EXPECT_EQ(got[0].identifier, 1u);
    EXPECT_TRUE(got[0].expects_reply);
    EXPECT_EQ(got[0].aux, (std::vector<DtxAux>{DtxAux::i32(7), DtxAux::str("hi")}));
    EXPECT_EQ(got[0].payload_object(), XpcValue("simulateLocationWithLatitude:longitude:"));
    EXPECT_EQ(got[1].identifier, 2u);
    EXPECT_EQ(got[1].conversation_index, 1u);
    EXPECT_EQ(got[1].channel, 3);
    EXPECT_EQ(got[1].payload, payload);
    // With size 0 there is no payload header to read a type from; such a message must come out as
    // OK.
    EXPECT_EQ(got[2].type, DtxType::OK);
    EXPECT_TRUE(got[2].payload.empty());
  }
}

TEST(Dtx, AuxArgumentsOfEveryKindRoundTrip) {
  // 1 << 40 does not fit in 32 bits, so a 64-bit value cut short would show up. The last element
  // is a default-constructed argument.
  std::vector<DtxAux> aux = {DtxAux::i32(-1),  DtxAux::i64(1LL << 40),  DtxAux::dbl(2.5),
                             DtxAux::str("s"), DtxAux::object(48.8584), DtxAux{}};
  B bytes = dtx_encode_aux(aux);
  EXPECT_EQ(dtx_decode_aux(bytes.data(), bytes.size()), aux);
  // The archived double inside a buffer is what the location call carries.
  EXPECT_EQ(ns_unarchive(std::get<B>(aux[4].value)), XpcValue(48.8584));
}

TEST(Dtx, MalformedStreamsAreRejected) {
  B good_body = body(3, {});
  struct Case {
    const char* name;
    B bytes;
  };
  B bad_magic = header(0, 1, 0, 1, 0, 0, 0);
  // Spoils the lowest byte of the magic while every other field stays valid.
  bad_magic[0] = 0;
  B sizes_lie = good_body;
  // Byte 8 is the low byte of the total size. The true value is 42, and 0xFF makes it 255 with
  // just 42 bytes following.
  sizes_lie[8] = 0xFF;  // total size beyond the body
  std::vector<Case> cases = {
      {"bad magic", bad_magic},
      {"short header size", header(0, 1, 0, 1, 0, 0, 0, 16)},
      {"index beyond count", header(2, 2, 0, 1, 0, 0, 0)},
      {"zero count", header(0, 0, 0, 1, 0, 0, 0)},
      {"sizes do not add up",
       cat({header(0, 1, static_cast<std::uint32_t>(sizes_lie.size()), 1, 0, 0, 0), sizes_lie})},
      {"fragment without a first", cat({header(1, 2, 4, 9, 0, 0, 0), B{1, 2, 3, 4}})},
      {"fragments overflow", cat({header(0, 2, 2, 9, 0, 0, 0), header(1, 2, 4, 9, 0, 0, 0), B{1, 2, 3, 4}})},
      {"too large", header(0, 1, 0x7FFFFFFF, 1, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    DtxReader r;
    r.feed(c.bytes.data(), c.bytes.size());
    // The loop drains the reader until it throws. If nothing is wrong in its eyes, next returns
    // empty, the loop ends and the expectation fails instead of hanging.
    EXPECT_THROW(while (r.next()){}, zelvor::Error) << c.name;
  }
  // The prefix is well formed and announces the 8 bytes that follow; the fault is entry type 99.
  B bad_aux = {0xF0, 1, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0, 0, 0, 99, 0, 0, 0};
  EXPECT_THROW(dtx_decode_aux(bad_aux.data(), bad_aux.size()), zelvor::Error);
}

#ifdef __linux__
#include <fstream>
#include <string>

namespace {
// The process's virtual memory size in KiB (VmSize): what reserving a buffer takes even before it is used.
std::size_t virtual_kib() {
  std::ifstream in("/proc/self/status");
  // The number follows the seven characters of the label; stoull skips the blanks before it and
  // stops at the unit. Without such a line the result is 0.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7));
  return 0;
}
}  // namespace

TEST(Dtx, UnfinishedMessagesHoldOnlyTheBytesThatCame) {
  // 64 first fragments of 32 bytes each, every one announcing a 64 MiB message.
  B stream;
  for (std::uint32_t id = 1; id <= 64; ++id) {
    B h = header(0, 2, 64u << 20, id, 0, 0, 0);
    stream.insert(stream.end(), h.begin(), h.end());
  }
  // Measured after the stream is built, so the growth belongs to the reader.
  std::size_t before = virtual_kib();
  DtxReader r;
  r.feed(stream.data(), stream.size());
  EXPECT_FALSE(r.next());
  std::size_t grown_mib = (virtual_kib() - before) / 1024;
  // Reserving every announced size would take 64 times 64 MiB, or 4 GiB. The bound of 256 MiB is
  // far below that and still leaves room for unrelated allocations.
  EXPECT_LT(grown_mib, 256u);
  // Up to 128 MiB may be announced, as the other clients allow; one byte more is refused outright.
  DtxReader ok;
  B most = header(0, 2, 128u << 20, 1, 0, 0, 0);
  ok.feed(most.data(), most.size());
  // Accepted but incomplete, so next returns nothing instead of throwing.
  EXPECT_FALSE(ok.next());
  DtxReader big;
  B h = header(0, 2, (128u << 20) + 1, 1, 0, 0, 0);
  big.feed(h.data(), h.size());
  EXPECT_THROW(big.next(), zelvor::Error);
}
#endif
