// The querier: announcements put together from canned packets through an injected transport, the
// questions it sends for what is missing, and one socket test against a responder on loopback.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ios/discovery/discovery.h"
#include "platform/error.h"
#include "tests/fakes/lib/fake_bonjour.h"
#include "tests/fakes/lib/os.h"

using namespace std::chrono_literals;
using namespace zelvor;
using namespace zelvor::ios::discovery;
namespace dns = zelvor::ios::dns;
using fakes::FakeService;
using fakes::ScriptedTransport;

namespace {

// An empty `ips` gives an announcement without address records, which makes the querier ask for
// them. The host ends in a dot because decoded names are compared in that form.
FakeService phone(const std::string& instance, std::vector<std::string> ips, std::uint16_t port = 49152) {
  FakeService s;
  s.instance = instance;
  s.host = instance + ".local.";
  s.port = port;
  s.ips = std::move(ips);
  s.txt = {"identifier=" + instance, "authTag=AAAA"};
  return s;
}

// The questions of a sent packet as "name type" texts.
std::vector<std::string> questions(const ios::io::Bytes& packet) {
  // The type is kept as its DNS number: 1 is A, 12 PTR, 16 TXT, 28 AAAA and 33 SRV. Tests compare
  // against these texts.
  std::vector<std::string> out;
  for (const auto& q : dns::decode(packet).questions)
    out.push_back(dns::name_text(q.name) + " " + std::to_string(q.type));
  return out;
}

// Short gaps let several rounds of questions fit into the few hundred milliseconds a test browses.
// The wait between questions grows from 50 ms and is capped at 200 ms.
BrowseTiming fast() {
  BrowseTiming t;
  t.first_gap = 50ms;
  t.max_gap = 200ms;
  t.resolve_gap = 20ms;
  return t;
}

}  // namespace

TEST(Bonjour, CompleteAnnouncementsWithTheirInterfaces) {
  ScriptedTransport t;
  // The interface is given with the packet, not inside it; the querier has to attach it to every
  // address it takes from that packet.
  t.queue(fakes::announcement_packet({phone("A", {"192.168.1.20", "fe80::1"})}), "wlan0");
  t.queue(fakes::announcement_packet({phone("B", {}, 50000)}), "eth0");
  std::vector<Announcement> seen;
  browse(
      t, {REMOTEPAIRING_SERVICE}, ios::io::after(300ms),
      [&](const Announcement& a) {
        seen.push_back(a);
        return true;
      },
      nullptr, fast());
  // At least two, because an instance may be announced again; the order of the first two is still
  // fixed by the queue.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].instance, "A");
  EXPECT_EQ(seen[0].service, REMOTEPAIRING_SERVICE);
  EXPECT_EQ(seen[0].host, "A.local.");
  EXPECT_EQ(seen[0].port, 49152);
  EXPECT_EQ(seen[0].addresses, (std::vector<Address>{{"192.168.1.20", "wlan0"}, {"fe80::1", "wlan0"}}));
  // A link-local IPv6 address is ambiguous without its interface, so the zone is appended; the
  // IPv4 address below stays as it is.
  EXPECT_EQ(seen[0].addresses[1].full_ip(), "fe80::1%wlan0");
  EXPECT_EQ(seen[0].addresses[0].full_ip(), "192.168.1.20");
  EXPECT_EQ(seen[0].property("identifier"), "A");
  EXPECT_EQ(seen[1].instance, "B");
  EXPECT_EQ(seen[1].port, 50000);
  EXPECT_TRUE(seen[1].addresses.empty());
  // The querier asked for the addresses that B's announcement lacked.
  bool asked = false;
  // A question for either address type is enough, and it may be in any packet sent, so the result
  // is gathered over all of them.
  for (const auto& p : t.sent())
    for (const auto& q : questions(p)) asked |= q == "B.local. 1" || q == "B.local. 28";
  EXPECT_TRUE(asked);
}

TEST(Bonjour, AsksForMissingRecordsAndAnnouncesAgainWhenAddressesArrive) {
  ScriptedTransport t;
  // First only the PTR; the querier must ask for SRV and TXT, then for the addresses.
  dns::Message ptr_only;
  // 0x8400 combines the DNS response bit 0x8000 with the authoritative bit 0x0400, as multicast
  // DNS answers carry them.
  ptr_only.flags = 0x8400;
  auto type = dns::name_from(REMOTEPAIRING_SERVICE);
  auto instance = type;
  // An instance name is the service type with one more label in front, so "Phone" goes before the
  // first label.
  instance.insert(instance.begin(), "Phone");
  ptr_only.answers.push_back(dns::Record::make_ptr(type, instance));
  t.queue(dns::encode(ptr_only));
  std::vector<std::string> asked;
  // Runs for each packet the querier sends and answers just what was asked. Questions for A or PTR
  // records get no reply, so the IPv6 address is the one that arrives.
  t.answer = [&](const ios::io::Bytes& sent, ScriptedTransport& self) {
    for (const auto& q : dns::decode(sent).questions) {
      asked.push_back(dns::name_text(q.name) + " " + std::to_string(q.type));
      dns::Message reply;
      reply.flags = 0x8400;
      if (q.type == dns::SRV)
        reply.answers.push_back(dns::Record::make_srv(instance, 49152, dns::name_from("Phone.local")));
      if (q.type == dns::TXT) reply.answers.push_back(dns::Record::make_txt(instance, {"identifier=X"}));
      if (q.type == dns::AAAA)
        reply.answers.push_back(dns::Record::make_address(dns::name_from("Phone.local"), "fe80::2"));
      if (!reply.answers.empty()) self.queue(dns::encode(reply), "en0");
    }
  };
  std::vector<Announcement> seen;
  browse(
      t, {REMOTEPAIRING_SERVICE}, ios::io::after(2s),
      [&](const Announcement& a) {
        seen.push_back(a);
        // Returning false ends the browse, so the 2 s are an upper bound that is not normally used
        // up.
        return a.addresses.empty();  // stop once an address is there
      },
      nullptr, fast());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().addresses, (std::vector<Address>{{"fe80::2", "en0"}}));
  EXPECT_NE(std::find(asked.begin(), asked.end(), "Phone._remotepairing._tcp.local. 33"), asked.end());
  EXPECT_NE(std::find(asked.begin(), asked.end(), "Phone._remotepairing._tcp.local. 16"), asked.end());
  // The host name is known only from the SRV answer, so this question shows that the querier built
  // on a reply to its own earlier question.
  EXPECT_NE(std::find(asked.begin(), asked.end(), "Phone.local. 28"), asked.end());
}

TEST(Bonjour, SkipsBrokenPacketsQueriesAndOtherServices) {
  ScriptedTransport t;
  // Three bytes are shorter than the 12-byte DNS header, so decoding fails; the browse must drop
  // the packet and carry on.
  t.queue({1, 2, 3});
  auto query = ptr_query({REMOTEPAIRING_SERVICE});  // our own query, looped back: no answers in it
  t.queue(query);
  FakeService sync = phone("Sync", {"10.0.0.2"}, 62078);
  sync.service = MOBDEV2_SERVICE;
  t.queue(fakes::announcement_packet({sync}));
  // Queued last, so it is found only if none of the packets before it ended the browse.
  t.queue(fakes::announcement_packet({phone("Good", {"10.0.0.3"})}));
  auto found = browse_once(t, {REMOTEPAIRING_SERVICE}, ios::io::after(300ms), nullptr, fast());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].instance, "Good");
}

TEST(Bonjour, OneShotKeepsTheFinalStateAndDropsGoodbyes) {
  ScriptedTransport t;
  t.queue(fakes::announcement_packet({phone("Stays", {"10.0.0.4"}), phone("Leaves", {"10.0.0.5"})}));
  dns::Message bye;
  bye.flags = 0x8400;
  auto type = dns::name_from(MOBDEV2_SERVICE);
  auto type_rp = dns::name_from(REMOTEPAIRING_SERVICE);
  auto leaving = type_rp;
  leaving.insert(leaving.begin(), "Leaves");
  // A time to live of 0 is the multicast DNS goodbye: the instance has to be removed, although its
  // other records were heard moments ago.
  bye.answers.push_back(dns::Record::make_ptr(type_rp, leaving, 0));
  // A second address for the one that stays, heard on another interface.
  bye.answers.push_back(dns::Record::make_address(dns::name_from("Stays.local"), "10.0.0.4", 120));
  t.queue(dns::encode(bye), "eth1");
  auto found =
      browse_once(t, {REMOTEPAIRING_SERVICE, MOBDEV2_SERVICE}, ios::io::after(300ms), nullptr, fast());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].instance, "Stays");
  // An address is identified by IP and interface together, so the same IP heard on eth0 and eth1
  // gives two entries and not a duplicate.
  EXPECT_EQ(found[0].addresses, (std::vector<Address>{{"10.0.0.4", "eth0"}, {"10.0.0.4", "eth1"}}));
  // Both services were asked for in one packet.
  EXPECT_EQ(questions(t.sent().front()),
            (std::vector<std::string>{"_remotepairing._tcp.local. 12", "_apple-mobdev2._tcp.local. 12"}));
}

TEST(Bonjour, RepeatsItsQuestionAndEndsOnCancel) {
  ScriptedTransport t;
  auto cancel = std::make_shared<ios::io::Cancel>();
  // Cancelled once the question went out three times (at 0, 50 and 150 ms), however late the browse starts.
  std::thread canceller([&] {
    // The time limit lets this thread end even if the questions never come, as the test would
    // otherwise hang in `join`.
    auto until = ios::io::after(20s);
    while (t.sent().size() < 3 && ios::io::Clock::now() < until) std::this_thread::sleep_for(5ms);
    cancel->cancel();
  });
  auto start = ios::io::Clock::now();
  try {
    // The browse could run for 30 s, so returning within the 10 s checked below can only be due to
    // the cancel.
    browse_once(t, {MOBDEV2_SERVICE}, ios::io::after(30s), cancel, fast());
    ADD_FAILURE() << "not cancelled";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Kind::CancelledError);
  }
  // The error is caught above so that this line is reached: destroying a thread that was not
  // joined would terminate the whole process.
  canceller.join();
  EXPECT_LT(ios::io::Clock::now() - start, 10s);
  EXPECT_GE(t.sent().size(), 3u);
}

TEST(Bonjour, LoopbackResponderThroughTheProcessTransport) {
  fakes::LoopbackResponder responder({phone("Loop", {"127.0.0.1"}, 50123)});
  // The variable has to be set before `open_transport`, which picks the loopback responder from
  // it.
  setenv("ZELVOR_TEST_BONJOUR", responder.address().c_str(), 1);
  auto transport = open_transport();
  auto found = browse_once(*transport, {REMOTEPAIRING_SERVICE}, ios::io::after(500ms), nullptr, fast());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].port, 50123);
  EXPECT_EQ(found[0].addresses.at(0).ip, "127.0.0.1");
  EXPECT_GE(responder.queries(), 1);
  // Anything but empty or a loopback address is refused, so a typing error never reaches the real groups.
  for (const char* bad :
       {"192.168.1.5:5353", "localhost:5353", "127.0.0.1", "127.0.0.1:99999", "[::1]:5353"}) {
    // The values fail in different ways: an outside address, a host name, a missing port, a port
    // above 65535, and the IPv6 loopback.
    setenv("ZELVOR_TEST_BONJOUR", bad, 1);
    EXPECT_THROW(open_transport(), Error) << bad;
  }
  // Also replaces the last bad value, which would otherwise stay in the environment for later
  // tests in this process.
  setenv("ZELVOR_TEST_BONJOUR", "", 1);
  auto silent = open_transport();
  // Running out of time is reported as an empty result and not as an error.
  EXPECT_FALSE(silent->receive(ios::io::after(50ms), nullptr));
}
