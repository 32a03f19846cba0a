// wifi_hosts.json: the written form, and every way the file can be missing or damaged.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/fakes/lib/files.h"
#include "tests/fakes/lib/ios_fake_net.h"
#include "wifi/address_cache.h"

using namespace zelvor;
using namespace zelvor::testing;
namespace fs = std::filesystem;

namespace {}  // namespace

TEST(AddressCache, FirstUseCreatesTheFolderAndOneMember) {
  fs::path file = fs::path(fakes::scratch_dir("cache_first")) / "home/.brimsel/wifi_hosts.json";
  EXPECT_EQ(wifi::remembered(file, "UDID1"), std::nullopt);
  wifi::forget(file, "UDID1");
  EXPECT_FALSE(fs::exists(file.parent_path()));
  wifi::remember(file, "UDID1", "192.168.1.23");
  EXPECT_EQ(read_file(file), R"({"UDID1": "192.168.1.23"})");
  EXPECT_EQ(wifi::remembered(file, "UDID1"), "192.168.1.23");
}

TEST(AddressCache, MembersKeepTheirPlaceAndBothSearchesKeepTheirOwnKey) {
  fs::path file = fs::path(fakes::scratch_dir("cache_order")) / "wifi_hosts.json";
  wifi::remember(file, "A", "10.0.0.1");
  wifi::remember(file, "B", "10.0.0.2");
  wifi::remember(file, "A:sync", "10.0.0.3");
  wifi::remember(file, "A", "fe80::1c2a:3bff:fe4d:5e6f%12");
  EXPECT_EQ(read_file(file),
            R"({"A": "fe80::1c2a:3bff:fe4d:5e6f%12", "B": "10.0.0.2", "A:sync": "10.0.0.3"})");
  EXPECT_EQ(wifi::remembered(file, "A:sync"), "10.0.0.3");
  // Forgetting an absent key leaves the file byte for byte.
  std::string before = read_file(file);
  wifi::forget(file, "C");
  EXPECT_EQ(read_file(file), before);
  wifi::forget(file, "A");
  wifi::forget(file, "B");
  wifi::forget(file, "A:sync");
  EXPECT_EQ(read_file(file), "{}");
}

TEST(AddressCache, OtherCharactersAreEscapedAndReadBackUnchanged) {
  fs::path file = fs::path(fakes::scratch_dir("cache_escape")) / "wifi_hosts.json";
  const std::string host = "fe80::1%WLAN-Verbindung \xC3\xBC\xE2\x82\xAC";  // ü €
  wifi::remember(file, "U\xC3\xA9", host);
  EXPECT_EQ(read_file(file), R"({"U\u00e9": "fe80::1%WLAN-Verbindung \u00fc\u20ac"})");
  EXPECT_EQ(wifi::remembered(file, "U\xC3\xA9"), host);
}

TEST(AddressCache, DamagedFiles) {
  struct Case {
    const char* what;
    std::string content;
  } cases[] = {
      {"not JSON", "{\"A\": \"10.0.0.1\""},
      {"byte-order mark", "\xEF\xBB\xBF{\"A\": \"10.0.0.1\"}"},
      {"not UTF-8", "{\"A\": \"10.0.0.\xff\"}"},
      {"a list", "[\"A\"]"},
      {"empty", ""},
      {"nested past the cap", "{\"A\": " + std::string(100, '[') + std::string(100, ']') + "}"},
  };
  int i = 0;
  for (const auto& c : cases) {
    fs::path file = fs::path(fakes::scratch_dir("cache_damaged_" + std::to_string(i++))) / "wifi_hosts.json";
    write_file(file, c.content);
    EXPECT_EQ(wifi::remembered(file, "A"), std::nullopt) << c.what;
    wifi::forget(file, "A");
    EXPECT_EQ(read_file(file), c.content) << c.what;
    // Remembering starts afresh: the unreadable entries are gone.
    wifi::remember(file, "B", "10.0.0.2");
    EXPECT_EQ(read_file(file), R"({"B": "10.0.0.2"})") << c.what;
  }
}

TEST(AddressCache, NullAndNonTextValues) {
  fs::path file = fs::path(fakes::scratch_dir("cache_values")) / "wifi_hosts.json";
  write_file(file, R"({"A":null,"B":5})");
  EXPECT_EQ(wifi::remembered(file, "A"), std::nullopt);
  EXPECT_EQ(wifi::remembered(file, "B"), std::nullopt);
  wifi::forget(file, "A");  // present but null: the file is left alone
  EXPECT_EQ(read_file(file), R"({"A":null,"B":5})");
  wifi::forget(file, "B");
  EXPECT_EQ(read_file(file), R"({"A": null})");
}

TEST(AddressCache, AnUnwritableFolderIsNoFailure) {
  fs::path dir = fakes::scratch_dir("cache_unwritable");
  write_file(dir / "blocker", "a file where the folder should be");
  fs::path file = dir / "blocker" / "wifi_hosts.json";
  EXPECT_NO_THROW(wifi::remember(file, "A", "10.0.0.1"));
  EXPECT_EQ(wifi::remembered(file, "A"), std::nullopt);
}

TEST(AddressCache, AnotherPortIsKeptBesideTheAddressThatOlderBuildsRead) {
  fs::path file = fs::path(fakes::scratch_dir("cache_port")) / "wifi_hosts.json";
  wifi::remember(file, "A", "10.0.0.1");
  EXPECT_EQ(read_file(file), R"({"A": "10.0.0.1"})");  // the pairing port needs no member of its own
  EXPECT_EQ(wifi::remembered_port(file, "A", "10.0.0.1"), wifi::PORT);
  wifi::remember(file, "A", "10.0.0.2", 54096);
  EXPECT_EQ(read_file(file), R"({"A": "10.0.0.2", "A:port": {"host": "10.0.0.2", "port": 54096}})");
  EXPECT_EQ(wifi::remembered(file, "A"), "10.0.0.2");  // what an older build reads
  EXPECT_EQ(wifi::remembered_port(file, "A", "10.0.0.2"), 54096);
  // An address stored by an older build (on the pairing port) does not take the other address's port.
  write_file(file, R"({"A": "10.0.0.3", "A:port": {"host": "10.0.0.2", "port": 54096}})");
  EXPECT_EQ(wifi::remembered_port(file, "A", "10.0.0.3"), wifi::PORT);
  // Back on the pairing port, the port member goes.
  wifi::remember(file, "A", "10.0.0.3");
  EXPECT_EQ(read_file(file), R"({"A": "10.0.0.3"})");
  // Forgetting the address forgets its port.
  wifi::remember(file, "A", "10.0.0.4", 50000);
  wifi::remember(file, "B", "10.0.0.5");
  wifi::forget(file, "A");
  EXPECT_EQ(read_file(file), R"({"B": "10.0.0.5"})");
  // Port members that are not what this build writes count as the pairing port.
  for (const char* text : {R"({"A": "h", "A:port": 7})", R"({"A": "h", "A:port": {"host": "h", "port": 0}})",
                           R"({"A": "h", "A:port": {"host": "h", "port": 70000}})",
                           R"({"A": "h", "A:port": {"host": "h", "port": "5"}})"}) {
    write_file(file, text);
    EXPECT_EQ(wifi::remembered_port(file, "A", "h"), wifi::PORT) << text;
  }
}
