#include <gtest/gtest.h>

#include <future>

#include "tests/fakes/lib/failure_kind.h"
#include "ios/plist/plist.h"
#include "tests/fakes/lib/ios_fake_net.h"

using namespace std::chrono_literals;
using namespace zelvor;
using namespace zelvor::ios;
using plist::Plist;

namespace {
using fakes::kind_of;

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
  EXPECT_FALSE(b);
  EXPECT_EQ(c.get_string("Label"), "other");
}

TEST(Plist, XmlAndBinaryRoundTrip) {
  Plist d = sample();
  auto expected = d.view().to_json();
  EXPECT_EQ(Plist::parse(d.to_xml()).view().to_json(), expected);
  EXPECT_EQ(Plist::parse(d.to_binary()).view().to_json(), expected);
  EXPECT_EQ(expected["Blob"], "AAEC/w==");
  EXPECT_NE(d.to_xml().find("<key>Label</key>"), std::string::npos);
}

TEST(Plist, RejectsGarbage) {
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
  std::uint32_t n = (f[0] << 24) | (f[1] << 16) | (f[2] << 8) | f[3];
  EXPECT_EQ(n, xml.size());
  EXPECT_EQ(std::string(f.begin() + 4, f.end()), xml);
}

TEST(PlistFrame, SendAndReceiveOverASocketInXmlAndBinary) {
  auto l = fakes::Listener::tcp();
  auto peer = std::async(std::launch::async, [&] {
    auto s = l.accept(io::after(20s));
    auto a = plist::receive(*s, io::after(20s));
    auto b = plist::receive(*s, io::after(20s));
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
  EXPECT_EQ(kind_of([&] { plist::receive(*s, io::after(20s)); }), "ValueError");
  peer.get();

  auto peer2 = std::async(std::launch::async, [&] {
    auto s2 = l.accept(io::after(20s));
    s2->write_all(io::Bytes{0, 0, 0, 50, '<', '?'}, io::after(20s));
  });
  auto s2 = io::connect_tcp("127.0.0.1", l.port(), io::after(20s));
  peer2.get();
  EXPECT_EQ(kind_of([&] { plist::receive(*s2, io::after(20s)); }), "ConnectionFailedError");
}
