// Pair records usable for matching, the browse's keep-and-replace rules over canned announcements, the
// addresses to try, and the sync service's addresses.
#include <gtest/gtest.h>

#include "ios/rpair/remote_record.h"
#include "tests/fakes/lib/fake_bonjour.h"
#include "tests/fakes/lib/ios_fake_net.h"
#include "wifi/pairing.h"
#include "tests/fakes/lib/os.h"

using namespace std::chrono_literals;
using namespace zelvor;
using fakes::FakeService;
using fakes::ScriptedTransport;
using ios::discovery::Address;
using ios::io::Bytes;

namespace {

// Sixteen bytes counting up from `seed`: key(1) is 1 to 16 and key(200) is 200 to 215. The cast
// wraps past 255. Different seeds always give different keys.
Bytes key(std::uint8_t seed) {
  Bytes b(16);
  for (std::size_t i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(seed + i);
  return b;
}

// An announcement of the phone whose altIRK is `irk`, under an instance name of its own.
FakeService announced(const std::string& instance, const Bytes& irk, std::vector<std::string> ips) {
  FakeService s;
  s.instance = instance;
  s.host = instance + ".local.";
  s.ips = std::move(ips);
  // The TXT data is made from the key, so browse() can match a phone by its key whatever the
  // instance is called.
  s.txt = fakes::remotepairing_txt(irk, "ID-" + instance);
  return s;
}

// The reader owns its copy of the records and hands out a fresh one per call, so one reader can
// serve several records() calls.
wifi::RecordReader store(std::vector<wifi::RemotePairRecord> records) {
  return [records] { return records; };
}

}  // namespace

// A has a key and C an empty one, so both are usable; B has none at all and is listed as old.
// Naming one phone narrows both lists to it, and an unknown name gives two empty lists instead of
// an error. An error from the reader reaches the caller.
TEST(Records, UsableOldAndOnly) {
  auto none = wifi::records(store({}));
  EXPECT_TRUE(none.irks.empty());
  EXPECT_TRUE(none.old.empty());
  auto read =
      store({{"A", "/r/A.plist", key(1)}, {"B", "/r/B.plist", std::nullopt}, {"C", "/r/C.plist", Bytes{}}});
  auto all = wifi::records(read);
  EXPECT_EQ(all.irks, (wifi::Irks{{"A", key(1)}, {"C", Bytes{}}}));  // an empty value still counts
  EXPECT_EQ(all.old, (std::set<std::string>{"B"}));
  auto only = wifi::records(read, "B");
  EXPECT_TRUE(only.irks.empty());
  EXPECT_EQ(only.old, (std::set<std::string>{"B"}));
  auto missing = wifi::records(read, "Z");
  EXPECT_TRUE(missing.irks.empty());
  EXPECT_TRUE(missing.old.empty());
  EXPECT_THROW(
      wifi::records([]() -> std::vector<wifi::RemotePairRecord> { throw Error(Kind::OSError, "store"); }),
      Error);
}

TEST(Records, FromTheStoredWifiPairRecords) {
  std::string home = fakes::scratch_dir("wifi_records_store");
  // Must come before the store is made, so that defaults() and the later records() without a
  // reader work in the scratch folder and not in the user's home.
  setenv("HOME", home.c_str(), 1);
  auto store = ios::rpair::RemotePairRecordStore::defaults();
  ios::rpair::RemotePairRecord record;
  record.host_identifier = "HOST";
  record.host_public_key = Bytes(32, 1);
  record.host_private_key = Bytes(32, 2);
  record.peer_identifier = "PEER";
  store.save("00008110-OLD", record);
  // The same record is saved twice and differs only in this key: the first save counts as old, the
  // second as usable.
  record.peer_alt_irk = key(9);
  store.save("00008110-NEW", record);
  auto got = wifi::records();
  EXPECT_EQ(got.irks, (wifi::Irks{{"00008110-NEW", key(9)}}));
  EXPECT_EQ(got.old, (std::set<std::string>{"00008110-OLD"}));
  EXPECT_EQ(wifi::records("00008110-NEW").irks.size(), 1u);
  EXPECT_TRUE(wifi::records("00008110-NEW").old.empty());
}

// All six announcements count as heard, the strangers' too. For PHONE, Mine-1 is kept until Mine-2
// brings an address; after that neither another address nor an empty list replaces it. Nobody
// announces key(200), so OTHER is not found.
TEST(Browse, CountsEveryAnnouncementAndKeepsTheFirstWithAddresses) {
  ScriptedTransport t;
  Bytes mine = key(1), other = key(50), old_one = key(90);
  t.queue(fakes::announcement_packet({announced("Stranger", other, {"10.0.0.9"})}));
  t.queue(fakes::announcement_packet({announced("Mine-1", mine, {})}));            // no address yet
  t.queue(fakes::announcement_packet({announced("Mine-2", mine, {"10.0.0.2"})}));  // replaces it
  t.queue(fakes::announcement_packet({announced("Mine-3", mine, {"10.0.0.3"})}));  // keeps the second
  t.queue(fakes::announcement_packet({announced("Mine-4", mine, {})}));            // changes nothing
  t.queue(fakes::announcement_packet({announced("Old", old_one, {"10.0.0.4"})}));
  auto r = wifi::browse(t, {{"PHONE", mine}, {"OTHER", key(200)}}, 300ms);
  EXPECT_EQ(r.heard, 6);
  ASSERT_EQ(r.found.size(), 1u);
  EXPECT_EQ(r.found[0].first, "PHONE");
  EXPECT_EQ(r.found[0].second.instance, "Mine-2");
  EXPECT_EQ(r.find("OTHER"), nullptr);
}

// First matches but has no address, so listening goes on; Second has one and ends the browse.
// Third stays unread in the queue, which gives 2 heard. The 10 s bound, half of the 20 s allowed,
// shows that the browse ended early.
TEST(Browse, StopsOnceThePhoneShowsAnAddress) {
  ScriptedTransport t;
  Bytes mine = key(1);
  t.queue(fakes::announcement_packet({announced("First", mine, {})}));
  t.queue(fakes::announcement_packet({announced("Second", mine, {"10.0.0.2"})}));
  t.queue(fakes::announcement_packet({announced("Third", key(7), {"10.0.0.3"})}));
  auto start = std::chrono::steady_clock::now();
  auto r = wifi::browse(t, {{"PHONE", mine}, {"SEVEN", key(7)}}, 20s, "PHONE");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(r.heard, 2);
  EXPECT_EQ(r.find("PHONE")->instance, "Second");
  EXPECT_EQ(r.find("SEVEN"), nullptr);  // never heard: the browse had stopped
}

// A match without an address doesn't end the browse early, as one may still follow, but it is
// returned at the end with its empty list. The bound is 350 ms and not 400 to leave room for timer
// differences.
TEST(Browse, APhoneWithoutAddressesListensTheWholeTime) {
  ScriptedTransport t;
  t.queue(fakes::announcement_packet({announced("Bare", key(1), {})}));
  auto start = std::chrono::steady_clock::now();
  auto r = wifi::browse(t, {{"PHONE", key(1)}}, 400ms, "PHONE");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms);
  ASSERT_NE(r.find("PHONE"), nullptr);
  EXPECT_TRUE(r.find("PHONE")->addresses.empty());
}

// IPv4 comes first, then IPv6, each in the order announced and with repeats kept. A link-local
// address needs its interface: "Wi-Fi" becomes 12 from the table, while "Unknown Adapter" is in
// neither table nor lookup and stays as text. The prefix is recognised in capitals too. The 2001:
// address is not link-local and gets no scope, and neither does fe80::4, whose interface name is
// empty.
TEST(Hosts, Ipv4FirstAndLinkLocalWithANumericScope) {
  ios::discovery::Announcement a;
  a.addresses = {{"fe80::1", "Wi-Fi"},
                 {"fe80::2", "Unknown Adapter"},
                 {"FE80::3", "Wi-Fi"},
                 {"2001:db8::5", "Wi-Fi"},
                 {"fe80::4", ""},
                 {"192.168.1.7", "Wi-Fi"},
                 {"192.168.1.7", "Ethernet"}};
  platform::Adapter wifi_adapter{"{GUID-1}", "Wi-Fi", 12, {}};
  platform::Adapter no_index{"{GUID-2}", "Ethernet", 0, {}};
  // Zero means that the name is unknown, as with the system's if_nametoindex.
  auto lookup = [](const std::string& name) -> unsigned { return name == "eth9" ? 9 : 0; };
  EXPECT_EQ(wifi::hosts(a, {wifi_adapter, no_index}, lookup),
            (std::vector<std::string>{"192.168.1.7", "192.168.1.7", "fe80::1%12", "fe80::2%Unknown Adapter",
                                      "FE80::3%12", "2001:db8::5", "fe80::4"}));
  // The system's own lookup answers for names the table does not hold; an adapter table that cannot be
  // read leaves only that lookup.
  a.addresses = {{"fe80::9", "eth9"}, {"fe80::1", "{GUID-1}"}};
  EXPECT_EQ(wifi::hosts(a, {wifi_adapter}, lookup), (std::vector<std::string>{"fe80::9%9", "fe80::1%12"}));
  EXPECT_EQ(wifi::hosts(a, {}, lookup), (std::vector<std::string>{"fe80::9%9", "fe80::1%{GUID-1}"}));
  // A lookup that throws must not lose the address: the interface name stays as the scope, just as
  // when the lookup gives 0.
  auto failing = [](const std::string&) -> unsigned { throw Error(Kind::OSError, "no such interface"); };
  EXPECT_EQ(wifi::hosts(a, {}, failing), (std::vector<std::string>{"fe80::9%eth9", "fe80::1%{GUID-1}"}));
  EXPECT_TRUE(wifi::hosts(ios::discovery::Announcement{}, {}, lookup).empty());
}

TEST(Mobdev2Hosts, EveryPhonesAddressesOnceInTheOrderMet) {
  ScriptedTransport t;
  auto sync = [](const std::string& instance, std::vector<std::string> ips) {
    FakeService s;
    s.service = ios::discovery::MOBDEV2_SERVICE;
    s.instance = instance;
    s.host = instance + ".local.";
    s.port = 62078;
    s.ips = std::move(ips);
    return s;
  };
  t.queue(fakes::announcement_packet({sync("a4:c3:f0:11:22:33@fe80::1", {"10.0.0.5", "10.0.0.6"})}));
  t.queue(fakes::announcement_packet({sync("a4:c3:f0:11:22:44@fe80::2", {"10.0.0.7", "10.0.0.5"})}));
  EXPECT_EQ(wifi::mobdev2_hosts(t, 300ms), (std::vector<std::string>{"10.0.0.5", "10.0.0.6", "10.0.0.7"}));
}
