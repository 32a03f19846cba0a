/*
 * Checks the property list wrapper in three areas: building and reading values, the
 * length-prefixed frames sent over a socket, and the refusal of damaged input. Values are compared
 * through their JSON view, so XML and binary forms of the same tree can be held against one
 * expected result. The frame tests run the peer in a second thread over loopback TCP, since both
 * ends block. For damaged binary input, Bplist assembles files byte by byte, which allows shapes
 * that an ordinary writer would not produce.
 */
#include <gtest/gtest.h>

#include <future>

#include "tests/fakes/lib/failure_kind.h"
#include "ios/plist/plist.h"
#include "tests/fakes/lib/ios_fake_net.h"

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace zelvor;
using namespace zelvor::ios;
using plist::Plist;

namespace {
using fakes::kind_of;

// Holds a text, an integer, a boolean, a real, raw data and an array inside a dictionary, so a
// round trip of this one value covers all of them. The calls can be chained because set and append
// hand back something that takes the next call.
Plist sample() {
  auto d = Plist::dict();
  d.set("Label", "zelvor").set("Port", 62078).set("SSL", true).set("Lat", 48.8566);
  d.set("Blob", Plist::data(io::Bytes{0, 1, 2, 255}));
  auto a = Plist::array();
  a.append(Plist::string("x")).append(Plist::integer(3));
  d.set("List", a);
  return d;
}
}  // namespace

TEST(Plist, BuildsAndReadsTypedValues) {
  Plist d = sample();
  EXPECT_EQ(d.get_string("Label"), "zelvor");
  EXPECT_EQ(d.get_integer("Port"), 62078u);
  EXPECT_EQ(d.get_bool("SSL"), true);
  EXPECT_EQ(d.get_data("Blob"), (io::Bytes{0, 1, 2, 255}));
  EXPECT_EQ(d.view().get("List").size(), 2u);
  EXPECT_EQ(d.view().get("List").at(1).as_integer(), 3u);
  // Wrong type or missing key: empty, never a crash.
  EXPECT_FALSE(d.get_string("Port"));
  EXPECT_FALSE(d.get_integer("Missing"));
  EXPECT_FALSE(d.view().get("List").at(5));
  EXPECT_FALSE(d.view().get("Label").get("x"));
  d.remove("Label");
  // The second removal finds no such key and must do nothing.
  d.remove("Label");
  EXPECT_FALSE(d.has("Label"));
}

TEST(Plist, CopiesAreIndependent) {
  Plist a = sample();
  Plist b = a;
  b.set("Label", "other");
  EXPECT_EQ(a.get_string("Label"), "zelvor");
  EXPECT_EQ(b.get_string("Label"), "other");
  Plist c = std::move(b);
  // A moved-from Plist is empty and tests false; the tree now belongs to c alone.
  EXPECT_FALSE(b);
  EXPECT_EQ(c.get_string("Label"), "other");
}

TEST(Plist, XmlAndBinaryRoundTrip) {
  Plist d = sample();
  auto expected = d.view().to_json();
  EXPECT_EQ(Plist::parse(d.to_xml()).view().to_json(), expected);
  EXPECT_EQ(Plist::parse(d.to_binary()).view().to_json(), expected);
  // JSON has no raw bytes, so data appears as base64: 00 01 02 gives AAEC, and the lone FF gives
  // /w==.
  EXPECT_EQ(expected["Blob"], "AAEC/w==");
  EXPECT_NE(d.to_xml().find("<key>Label</key>"), std::string::npos);
}

TEST(Plist, RejectsGarbage) {
  // The last text has the right magic but is 15 bytes long in all, too short for the 32-byte
  // trailer that must end a binary list.
  for (std::string bad : {std::string(""), std::string("short"), std::string("this is not a plist at all"),
                          std::string("bplist00\xff\xff\xff\xff\xff\xff\xff", 15)})
    EXPECT_EQ(kind_of([&] { Plist::parse(bad); }), "ValueError") << bad;
}

TEST(PlistFrame, FrameHasABigEndianLengthThenXml) {
  auto d = Plist::dict();
  d.set("Request", "QueryType");
  auto f = plist::frame(d);
  std::string xml = d.to_xml();
  ASSERT_EQ(f.size(), xml.size() + 4);
  // The length counts the XML only, not its own four bytes. For 300 bytes of XML the prefix would
  // be 00 00 01 2C.
  std::uint32_t n = (f[0] << 24) | (f[1] << 16) | (f[2] << 8) | f[3];
  EXPECT_EQ(n, xml.size());
  EXPECT_EQ(std::string(f.begin() + 4, f.end()), xml);
}

TEST(PlistFrame, SendAndReceiveOverASocketInXmlAndBinary) {
  auto l = fakes::Listener::tcp();
  auto peer = std::async(std::launch::async, [&] {
    auto s = l.accept(io::after(20s));
    auto a = plist::receive(*s, io::after(20s));
    // Both requests may already be waiting on the socket, so the first receive must stop exactly
    // at the end of its frame or this one would start in the wrong place.
    auto b = plist::receive(*s, io::after(20s));
    // One reply is binary and the other XML; the receiver is not told which and has to recognise
    // the format from the content.
    plist::send_binary(*s, a, io::after(20s));
    plist::send(*s, b, io::after(20s));
  });
  auto s = io::connect_tcp("127.0.0.1", l.port(), io::after(20s));
  Plist one = sample();
  auto two = Plist::dict();
  two.set("Request", "GetValue");
  plist::send(*s, one, io::after(20s));
  plist::send(*s, two, io::after(20s));
  EXPECT_EQ(plist::receive(*s, io::after(20s)).view().to_json(), one.view().to_json());
  EXPECT_EQ(plist::receive(*s, io::after(20s)).get_string("Request"), "GetValue");
  peer.get();
}

TEST(PlistFrame, OversizedOrTruncatedFramesFail) {
  auto l = fakes::Listener::tcp();
  auto peer = std::async(std::launch::async, [&] {
    auto s = l.accept(io::after(20s));
    s->write_all(io::Bytes{0x10, 0, 0, 0}, io::after(20s));  // 256 MiB announced
  });
  auto s = io::connect_tcp("127.0.0.1", l.port(), io::after(20s));
  // The peer sends no body at all. Trying to read it would end in a connection failure, as in the
  // second half, so ValueError shows that the length alone was refused.
  EXPECT_EQ(kind_of([&] { plist::receive(*s, io::after(20s)); }), "ValueError");
  peer.get();

  auto peer2 = std::async(std::launch::async, [&] {
    auto s2 = l.accept(io::after(20s));
    s2->write_all(io::Bytes{0, 0, 0, 50, '<', '?'}, io::after(20s));
  });
  auto s2 = io::connect_tcp("127.0.0.1", l.port(), io::after(20s));
  // The peer has finished before the read starts, so the client finds 2 of the 50 announced bytes
  // and then the end of the stream, without waiting for the deadline.
  peer2.get();
  EXPECT_EQ(kind_of([&] { plist::receive(*s2, io::after(20s)); }), "ConnectionFailedError");
}

namespace {

// A binary property list put together by hand: objects in order, 4-byte offsets, `ref_size`-byte references.
struct Bplist {
  // An object's position here is the number by which other objects refer to it.
  std::vector<io::Bytes> objects;
  int ref_size = 2;

  // A count below 15 sits in the low half of the type byte. From 15 on, that half is F and a
  // 4-byte big-endian integer (tag 0x12) follows: an ASCII text of 17 characters starts 5F 12 00
  // 00 00 11.
  static io::Bytes marker(std::uint8_t type, std::size_t count) {
    if (count < 15) return {static_cast<std::uint8_t>(type | count)};
    return {static_cast<std::uint8_t>(type | 0x0F), 0x12,
            static_cast<std::uint8_t>(count >> 24), static_cast<std::uint8_t>(count >> 16),
            static_cast<std::uint8_t>(count >> 8),  static_cast<std::uint8_t>(count)};
  }
  std::size_t add(io::Bytes o) {
    objects.push_back(std::move(o));
    return objects.size() - 1;
  }
  std::size_t ascii(const std::string& s) {
    io::Bytes o = marker(0x50, s.size());
    o.insert(o.end(), s.begin(), s.end());
    return add(o);
  }
  // The count is in 16-bit units, not bytes or characters, so a character outside the basic plane
  // counts as two. Units are written high byte first.
  std::size_t utf16(const std::u16string& s) {
    io::Bytes o = marker(0x60, s.size());
    for (char16_t c : s) {
      o.push_back(static_cast<std::uint8_t>(c >> 8));
      o.push_back(static_cast<std::uint8_t>(c));
    }
    return add(o);
  }
  // Big-endian: with two bytes, reference 258 becomes 01 02. Two bytes reach 65535, enough for the
  // 50,001 objects of the deepest case.
  void put_ref(io::Bytes& o, std::size_t r) const {
    for (int i = ref_size - 1; i >= 0; --i) o.push_back(static_cast<std::uint8_t>(r >> (8 * i)));
  }
  io::Bytes array_of(const std::vector<std::size_t>& refs) const {
    io::Bytes o = marker(0xA0, refs.size());
    for (auto r : refs) put_ref(o, r);
    return o;
  }
  // All key references come first and then all value references, in the same order; the count is
  // that of pairs.
  io::Bytes dict_of(const std::vector<std::pair<std::size_t, std::size_t>>& entries) const {
    io::Bytes o = marker(0xD0, entries.size());
    for (auto& e : entries) put_ref(o, e.first);
    for (auto& e : entries) put_ref(o, e.second);
    return o;
  }
  // Writes the magic, the objects, the table of their offsets and the trailer. Offsets are noted
  // while the objects are written, since they count from the start of the file.
  io::Bytes build(std::size_t root) const {
    io::Bytes out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<std::size_t> offsets;
    for (const auto& o : objects) {
      offsets.push_back(out.size());
      out.insert(out.end(), o.begin(), o.end());
    }
    std::size_t table = out.size();
    auto be = [&](std::uint64_t v, int n) {
      for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    for (auto off : offsets) be(off, 4);
    // The trailer is 32 bytes: these six zeros, the offset size, the reference size, then object
    // count, root and table position at eight bytes each.
    out.insert(out.end(), 6, 0);
    out.push_back(4);
    out.push_back(static_cast<std::uint8_t>(ref_size));
    be(objects.size(), 8);
    be(root, 8);
    be(table, 8);
    return out;
  }
};

io::Bytes bytes_of(const std::string& s) { return io::Bytes(s.begin(), s.end()); }

}  // namespace

TEST(Plist, DamagedOrHostileInputIsAValueErrorNeverACrash) {
  std::vector<std::pair<std::string, io::Bytes>> cases;
  // The smallest known killer: an XML text with a zero byte in it.
  cases.emplace_back("xml zero in a text",
                     io::Bytes{0x00, 0x3c, 0x6b, 0x65, 0x79, 0x3e, 0x00, 0x3c, 0x2f, 0x6b, 0x65, 0x79, 0x3e});
  cases.emplace_back(
      "xml zero in a key",
      bytes_of(std::string("<plist><dict><key>Ty\0pe</key><string>x</string></dict></plist>", 62)));
  {
    Bplist b;
    // The s suffix keeps the text's full length; a plain literal would be cut at the zero and the
    // case would test nothing.
    auto key = b.utf16(u"Ty\0pe"s);
    auto value = b.ascii("x");
    cases.emplace_back("binary zero in a key", b.build(b.add(b.dict_of({{key, value}}))));
  }
  {
    Bplist b;
    auto key = b.ascii("Type");
    auto value = b.utf16(u"com.apple\0x"s);
    cases.emplace_back("binary zero in a UTF-16 text", b.build(b.add(b.dict_of({{key, value}}))));
  }
  {
    Bplist b;
    auto key = b.ascii("Type");
    auto value = b.ascii(std::string("com.apple\0x", 11));
    cases.emplace_back("binary zero in an ASCII text", b.build(b.add(b.dict_of({{key, value}}))));
  }
  {
    // 50,000 arrays inside each other: libplist's reader and every walk of the tree recurse.
    Bplist b;
    const std::size_t levels = 50000;
    // Object i refers to object i + 1, which may not exist yet: only numbers are stored. The chain
    // ends at the boolean added after the loop.
    for (std::size_t i = 0; i < levels; ++i) b.objects.push_back(b.array_of({i + 1}));
    b.add({0x09});
    cases.emplace_back("binary nested 50000 deep", b.build(0));
  }
  {
    // Each array names the next one twice: 20 objects that libplist would unfold into 2^20 nodes.
    Bplist b;
    const std::size_t levels = 20;
    // The doubling comes from 21 small objects, so a limit on the input's size would not catch it.
    for (std::size_t i = 0; i < levels; ++i) b.objects.push_back(b.array_of({i + 1, i + 1}));
    b.add({0x09});
    cases.emplace_back("binary shared arrays", b.build(0));
  }
  {
    std::string deep = "<plist>";
    for (int i = 0; i < 100000; ++i) deep += "<array>";
    for (int i = 0; i < 100000; ++i) deep += "</array>";
    deep += "</plist>";
    cases.emplace_back("xml nested 100000 deep", bytes_of(deep));
  }
  for (const auto& [name, bytes] : cases) {
    // Conversion to JSON is inside the check too, because it walks the whole tree again after
    // parsing.
    EXPECT_EQ(kind_of([&] {
                Plist p = Plist::parse(bytes);
                (void)p.view().to_json();
              }),
              "ValueError")
        << name;
  }
}

TEST(Plist, OrdinaryTextsStillRead) {
  Bplist b;
  auto key = b.utf16(u"Nom du t\u00e9l\u00e9phone");
  // The emoji becomes two 16-bit units, making 18 in all, so this text also uses the long form of
  // the count.
  auto value = b.utf16(u"iPhone de Zo\u00e9 \u2014 \U0001F600");
  auto list = b.add(b.array_of({value, value}));  // shared texts, as Apple's writer makes them
  Plist p = Plist::parse(b.build(b.add(b.dict_of({{key, list}}))));
  EXPECT_EQ(p.view().get("Nom du t\u00e9l\u00e9phone").at(1).as_string(),
            "iPhone de Zo\u00e9 \u2014 \U0001F600");
  // Some senders end an XML message with a zero byte.
  std::string xml = "<plist><dict><key>Type</key><string>com.apple.mobile.lockdown</string></dict></plist>";
  // A zero after the closing tag is accepted, while one inside a text is refused above.
  xml.push_back('\0');
  EXPECT_EQ(Plist::parse(xml).get_string("Type"), "com.apple.mobile.lockdown");
}
