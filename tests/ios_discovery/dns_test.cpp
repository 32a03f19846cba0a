// The mDNS packet codec against hand-written bytes, and its refusal of broken packets.
#include <gtest/gtest.h>

#include "ios/discovery/dns.h"
#include "platform/error.h"
#include "platform/ip_text.h"

using namespace zelvor;
namespace dns = zelvor::ios::dns;
using ios::io::Bytes;

namespace {

// Takes int so that hex numbers and character literals can be mixed in one list; each value is cut
// to its low 8 bits, so 256 would become 0.
Bytes bytes(std::initializer_list<int> list) {
  Bytes b;
  for (int v : list) b.push_back(static_cast<std::uint8_t>(v));
  return b;
}

void append(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

// A response as a phone sends it, written out by hand: PTR _remotepairing._tcp.local -> "Phone", SRV to
// host "Phone.local" port 49152, TXT, and A 192.168.1.23, with names compressed against earlier ones.
Bytes phone_response() {
  // The header is six 16-bit big-endian words: id 0, flags 0x8400, no questions, 1 answer, no
  // authority records and 3 additionals. The counts must match the records appended below, or the
  // decoder reads too few of them or runs off the end.
  Bytes b = bytes({0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 3});
  // offset 12: _remotepairing._tcp.local
  b.push_back(14);
  append(b, "_remotepairing");
  b.push_back(4);
  append(b, "_tcp");
  b.push_back(5);
  append(b, "local");
  b.push_back(0);
  // type PTR, class IN, TTL 4500, rdlength 8: "Phone" + pointer to 12
  b.insert(b.end(), {0, 12, 0, 1, 0, 0, 0x11, 0x94, 0, 8, 5});
  append(b, "Phone");
  // The two top bits of 0xC0 mark a compression pointer and the rest is the offset, here 12. The
  // record data is therefore 1 + 5 + 2 = 8 bytes, which is the rdlength written above.
  b.insert(b.end(), {0xC0, 12});
  // offset 57: the instance name is a pointer to the PTR data at 49
  std::size_t instance = 49;
  // The PTR record's name fills offsets 12 to 38 and its type, class, TTL and rdlength ten more
  // bytes, so its data starts at 49. The offsets 32 and 75 below are worked out by hand in the
  // same way, so inserting or removing a byte ahead of them means recounting.
  b.insert(b.end(), {0xC0, static_cast<std::uint8_t>(instance)});
  // SRV, class IN with cache flush, TTL 120, rdlength 6 + 8: prio 0, weight 0, port 49152, "Phone" "local"
  b.insert(b.end(), {0, 33, 0x80, 1, 0, 0, 0, 120, 0, 14, 0, 0, 0, 0, 0xC0, 0x00, 5});
  append(b, "Phone");
  b.insert(b.end(), {0xC0, 32});  // "local" at offset 32
  // TXT for the instance: two strings
  b.insert(b.end(), {0xC0, static_cast<std::uint8_t>(instance), 0, 16, 0x80, 1, 0, 0, 0x11, 0x94, 0, 13, 5});
  append(b, "ver=2");
  b.push_back(6);
  append(b, "flag=1");
  // A for Phone.local (the SRV target at offset 75)
  b.insert(b.end(), {0xC0, 75, 0, 1, 0x80, 1, 0, 0, 0, 120, 0, 4, 192, 168, 1, 23});
  return b;
}

}  // namespace

TEST(Dns, ReadsACompressedPhoneResponse) {
  // Reading these names means following chains: the instance pointer leads to 49, which holds
  // "Phone" and then another pointer to 12.
  auto m = dns::decode(phone_response());
  EXPECT_TRUE(m.is_response());
  ASSERT_EQ(m.answers.size(), 1u);
  ASSERT_EQ(m.additionals.size(), 3u);
  const auto& ptr = m.answers[0];
  EXPECT_EQ(dns::name_text(ptr.name), "_remotepairing._tcp.local.");
  EXPECT_EQ(ptr.type, dns::PTR);
  EXPECT_EQ(ptr.ttl, 4500u);
  EXPECT_EQ(dns::name_text(ptr.ptr), "Phone._remotepairing._tcp.local.");
  const auto& srv = m.additionals[0];
  EXPECT_EQ(srv.type, dns::SRV);
  // On the wire the class is 0x8001. The decoder has to split off the top bit as the cache flush
  // flag and leave plain IN in rclass.
  EXPECT_TRUE(srv.cache_flush);
  EXPECT_EQ(srv.rclass, dns::CLASS_IN);
  EXPECT_EQ(srv.srv.port, 49152);
  EXPECT_EQ(dns::name_text(srv.srv.target), "Phone.local.");
  EXPECT_EQ(m.additionals[1].txt, (std::vector<std::string>{"ver=2", "flag=1"}));
  EXPECT_EQ(dns::name_text(m.additionals[2].name), "Phone.local.");
  EXPECT_EQ(m.additionals[2].address_text(), "192.168.1.23");
}

TEST(Dns, WritesAQueryWithNamesCompressed) {
  dns::Message q;
  q.questions.push_back({dns::name_from("_remotepairing._tcp.local."), dns::PTR});
  // The third field asks for a unicast answer, which appears as the top bit of the class: 0x80, 1
  // at the end of the expected bytes, against 0, 1 for the first question.
  q.questions.push_back({dns::name_from("_apple-mobdev2._tcp.local."), dns::PTR, true});
  Bytes expected = bytes({0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 14});
  append(expected, "_remotepairing");
  expected.push_back(4);
  append(expected, "_tcp");
  expected.push_back(5);
  append(expected, "local");
  expected.insert(expected.end(), {0, 0, 12, 0, 1, 14});
  append(expected, "_apple-mobdev2");
  // "_tcp.local" is already at offset 27
  expected.insert(expected.end(), {0xC0, 27, 0, 12, 0x80, 1});
  EXPECT_EQ(dns::encode(q), expected);
}

// Checks encoder and decoder against each other, so a mistake made the same way in both would pass
// here; the tests on hand-written bytes cover that.
TEST(Dns, RoundTripsEveryRecordKind) {
  dns::Message m;
  m.id = 7;
  m.flags = 0x8400;
  auto instance = dns::name_from("_apple-mobdev2._tcp.local.");
  // The label goes in as its own element because name_from splits text at dots. name_text joins
  // labels with plain dots, so for names like this the text form is for reading and comparing, and
  // the label list is the exact form.
  instance.insert(instance.begin(),
                  "a4:c3:f0:11:22:33@fe80::a6c3:f0ff:fe11:2233");  // dots and colons in a label
  m.answers.push_back(dns::Record::make_ptr(dns::name_from("_apple-mobdev2._tcp.local."), instance));
  m.additionals.push_back(dns::Record::make_srv(instance, 62078, dns::name_from("Phone.local.")));
  // An empty TXT list has to come back empty, not as a list holding one empty string.
  m.additionals.push_back(dns::Record::make_txt(instance, {}));
  m.additionals.push_back(
      dns::Record::make_address(dns::name_from("Phone.local."), "fe80::a6c3:f0ff:fe11:2233"));
  // The capitals differ from the "Phone.local." written before it. Names compare without regard to
  // case, so the check below uses same_name and holds whichever spelling comes back; it also shows
  // that a missing final dot makes no difference.
  m.additionals.push_back(dns::Record::make_address(dns::name_from("PHONE.local."), "10.0.0.9"));
  dns::Record other;
  other.name = dns::name_from("x.local.");
  other.type = 47;  // NSEC, kept raw
  // A type the codec has no fields for must keep its data byte for byte.
  other.raw = bytes({1, 2, 3});
  m.additionals.push_back(other);
  auto back = dns::decode(dns::encode(m));
  EXPECT_EQ(back.id, 7);
  ASSERT_EQ(back.additionals.size(), 5u);
  EXPECT_EQ(back.answers[0].ptr, instance);
  EXPECT_EQ(dns::name_text(back.answers[0].ptr),
            "a4:c3:f0:11:22:33@fe80::a6c3:f0ff:fe11:2233._apple-mobdev2._tcp.local.");
  EXPECT_EQ(back.additionals[0].srv.port, 62078);
  EXPECT_TRUE(back.additionals[1].txt.empty());
  EXPECT_EQ(back.additionals[2].address_text(), "fe80::a6c3:f0ff:fe11:2233");
  EXPECT_EQ(back.additionals[3].address_text(), "10.0.0.9");
  EXPECT_TRUE(dns::same_name(back.additionals[3].name, dns::name_from("phone.LOCAL")));
  EXPECT_EQ(back.additionals[4].raw, bytes({1, 2, 3}));
}

// Every packet here must end in a ValueError, not in a read past the buffer or an endless loop.
TEST(Dns, RefusesBrokenPackets) {
  Bytes good = phone_response();
  // A case differs from a readable packet in one point. The forward pointer leads to a well-formed
  // label at 14, so only its direction is wrong; 0x41 has the top bits 01, neither a length nor a
  // pointer; the TXT string claims 5 bytes where its record has 1 left.
  struct Case {
    const char* what;
    Bytes packet;
  } cases[] = {
      {"shorter than a header", bytes({0, 0, 0x84})},
      {"cut inside a record", Bytes(good.begin(), good.end() - 3)},
      {"pointer to itself", bytes({0, 0, 0x84, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 12, 0, 1})},
      {"pointer forward", bytes({0, 0, 0x84, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 14, 1, 'a', 0, 0, 12, 0, 1})},
      {"label type 01", bytes({0, 0, 0x84, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x41, 0, 0, 12, 0, 1})},
      {"label past the end", bytes({0, 0, 0x84, 0, 0, 1, 0, 0, 0, 0, 0, 0, 9, 'a', 'b'})},
      {"counts that cannot fit", bytes({0, 0, 0x84, 0, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0})},
      {"A record of 3 bytes",
       bytes({0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 3, 1, 2, 3})},
      {"TXT string past its record",
       bytes({0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 2, 5, 'a', 0})},
  };
  for (const auto& c : cases) {
    try {
      dns::decode(c.packet);
      ADD_FAILURE() << c.what << " was read";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Kind::ValueError) << c.what;
    }
  }
}

TEST(Dns, RefusesNamesItCannotWrite) {
  dns::Message m;
  // A label may have at most 63 bytes, since the two top bits of its length byte are taken, so 64
  // is the first length that must fail.
  m.questions.push_back({{std::string(64, 'a'), "local"}, dns::PTR});
  EXPECT_THROW(dns::encode(m), Error);
  // Each label is legal by itself, but five of them take 5 * 61 + 1 = 306 bytes, over the limit of
  // 255 for a whole name.
  m.questions = {{dns::Name(5, std::string(60, 'b')), dns::PTR}};
  EXPECT_THROW(dns::encode(m), Error);
}

// Entries split at the first "=", so "x=y" survives as a value. An entry without "=" is a key with
// an empty value, and entries that are empty or have no key are dropped.
TEST(Dns, TxtPairs) {
  EXPECT_EQ(dns::txt_pairs({"identifier=ABC", "flag", "", "=nokey", "authTag=x=y"}),
            (std::vector<std::pair<std::string, std::string>>{
                {"identifier", "ABC"}, {"flag", ""}, {"authTag", "x=y"}}));
}

TEST(IpText, ParsesAndWritesAddresses) {
  // The first number of the address is the highest byte: 192 is C0, 168 is A8, 1 is 01 and 23 is
  // 17.
  EXPECT_EQ(platform::parse_ipv4("192.168.1.23"), 0xC0A80117u);
  for (const char* bad :
       {"192.168.1", "192.168.1.256", "1.2.3.4.5", "01.2.3.4", "1.2.3.", " 1.2.3.4", "a.b.c.d"})
    EXPECT_FALSE(platform::parse_ipv4(bad)) << bad;
  EXPECT_EQ(platform::ipv4_text(0x0A000509), "10.0.5.9");
  struct {
    const char* in;
    const char* out;
  } v6[] = {{"FE80::1", "fe80::1"},
            {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
            {"::", "::"},
            {"::ffff:192.0.2.1", "::ffff:c000:201"},
            {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2:3:4:5:6"},
            {"2001:0:0:1::1", "2001:0:0:1::1"}};
  // The expected texts are the canonical form: lower case, with the longest run of zero groups
  // shortened and the first one on a tie. In the last case the groups are 2001,0,0,1,0,0,0,1, so
  // the later run of three is the one that shrinks.
  for (const auto& c : v6) {
    auto a = platform::parse_ipv6(c.in);
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(platform::ipv6_text(*a), c.out);
  }
  for (const char* bad : {"fe80::1%eth0", "1::2::3", "12345::", "1:2:3:4:5:6:7:8:9", "::g", ":1"})
    EXPECT_FALSE(platform::parse_ipv6(bad)) << bad;
}

TEST(Dns, UnicastResponseBitOnEveryQuestion) {
  dns::Message q;
  q.questions.push_back({dns::name_from("_remotepairing._tcp.local."), dns::PTR});
  q.questions.push_back({dns::name_from("Phone.local."), dns::AAAA});
  // The bit is set on bytes that are already encoded, so the function has to step over each name
  // to find each class field; decoding again shows that types and names were left alone.
  auto back = dns::decode(dns::with_unicast_response(dns::encode(q)));
  ASSERT_EQ(back.questions.size(), 2u);
  EXPECT_TRUE(back.questions[0].unicast_response);
  EXPECT_TRUE(back.questions[1].unicast_response);
  EXPECT_EQ(back.questions[1].type, dns::AAAA);
  // Input too short for a header comes back unchanged instead of raising an error.
  EXPECT_EQ(dns::with_unicast_response(bytes({1, 2})), bytes({1, 2}));
}
