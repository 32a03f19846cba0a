// The network profile check and fix on a scripted PC.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/windows_setup/fake_pc.h"

using namespace zelvor::windows_setup;
using zelvor::testing::FakePc;

namespace {

// The exact arguments expected of the network query. PowerShell fills in each `$(...)` inside the
// double quotes, so a connection prints as one line such as "Wi-Fi|Public", the form the scripted
// answers use.
const std::vector<std::string> QUERY = {
    "powershell", "-NoProfile", "-Command",
    "Get-NetConnectionProfile | ForEach-Object { \"$($_.InterfaceAlias)|$($_.NetworkCategory)\" }"};

bool is_query(const Command& c) { return c.argv == QUERY; }

// `value()` throws when the text is not valid Base64, so a malformed argument fails the test and
// is not compared as empty text.
std::string decoded_argument(const std::string& b64) { return base64_decode(b64).value(); }

}  // namespace

TEST(PublicNetworks, ReadsEachLineSplitAtItsLastBar) {
  FakePc fake;
  fake.answer = [](const Command&) -> std::optional<std::string> {
    return "Wi-Fi|Public\r\n"
           "Ethernet 2| public \r\n"
           "Home|Private\r\n"
           "Office|DomainAuthenticated\r\n"
           "Bar|Pipe|PUBLIC\r\n"
           "  Spaced  |Public\r\n"
           "no bar at all\r\n"
           "|Public\r\n"
           "Wi-Fi|Public\r\n";
  };
  // The category is matched without regard to case or surrounding spaces. A bar inside a name
  // survives, since "Bar|Pipe|PUBLIC" is cut at its last bar. Leading spaces of the line go, but
  // those before the bar stay, as in "Spaced  ". A line with no bar or an empty name is dropped,
  // and duplicates are kept in order.
  EXPECT_EQ(public_networks(fake.pc()),
            (std::vector<std::string>{"Wi-Fi", "Ethernet 2", "Bar|Pipe", "Spaced  ", "Wi-Fi"}));
  ASSERT_EQ(fake.commands.size(), 1u);
  EXPECT_TRUE(is_query(fake.commands[0]));
  EXPECT_EQ(fake.commands[0].limit, std::chrono::seconds(20));
  EXPECT_FALSE(fake.commands[0].with_errors);
}

TEST(PublicNetworks, EmptyWhenTheQueryCannotBeMadeAndOnLinux) {
  FakePc fake;
  EXPECT_TRUE(public_networks(fake.pc()).empty());  // PowerShell missing or over its limit
  FakePc linux_pc;
  // This answer would yield "Wi-Fi" if it were asked for, so the empty result shows that Linux is
  // ruled out before any command runs.
  linux_pc.answer = [](const Command&) -> std::optional<std::string> { return "Wi-Fi|Public\n"; };
  EXPECT_TRUE(public_networks(linux_pc.pc(false)).empty());
  EXPECT_TRUE(linux_pc.commands.empty()) << "Linux has no network profiles to ask for";
}

// Each case scripts the query before the administrator job, the job's exit code and the query
// after it. In the cases without a prompt, `second` and `job` are never used.
TEST(MakeNetworksPrivate, AnswersByTheSecondQuery) {
  struct Case {
    const char* what;
    std::optional<std::string> first, second;
    std::optional<std::uint32_t> job;  // none: the user said No
    bool prompted;
    std::string answer;
  } cases[] = {
      {"no Public connection", "Wi-Fi|Private\n", std::nullopt, 0, false, NETWORK_FINE},
      {"first query cannot be made", std::nullopt, std::nullopt, 0, false, NETWORK_FINE},
      {"fixed", "Wi-Fi|Public\n", "Wi-Fi|Private\n", 0, true, NETWORK_DONE},
      {"declined", "Wi-Fi|Public\n", "Wi-Fi|Public\n", std::nullopt, true, NETWORK_NOT_CHANGED},
      {"job still running", "Wi-Fi|Public\n", "Wi-Fi|Public\n", 259, true, NETWORK_NOT_CHANGED},
      {"exit code is not the judge", "Wi-Fi|Public\n", "Wi-Fi|Private\n", 2, true, NETWORK_DONE},
      // The second query says nothing: that is no proof of success.
      {"second query cannot be made", "Wi-Fi|Public\n", std::nullopt, 0, true, NETWORK_UNCONFIRMED},
      {"second query lists nothing", "Wi-Fi|Public\n", "", 0, true, NETWORK_UNCONFIRMED},
  };
  for (const auto& c : cases) {
    FakePc fake;
    int queries = 0;
    fake.answer = [&](const Command& cmd) -> std::optional<std::string> {
      EXPECT_TRUE(is_query(cmd)) << c.what;
      // The first call gets `first`, and later calls get `second`. A surplus third query would be
      // answered too, so the count below is what catches it.
      return ++queries == 1 ? c.first : c.second;
    };
    fake.elevate_answer = [&](const zelvor::testing::Elevation&) { return c.job; };
    // The verdict follows the second query and not the exit code: code 2 with "Wi-Fi|Private" is
    // done, while code 0 with empty output is unconfirmed. An empty list is not success, since a
    // changed connection should still be listed as Private.
    EXPECT_EQ(make_networks_private(fake.pc()), c.answer) << c.what;
    ASSERT_EQ(fake.elevations.size(), c.prompted ? 1u : 0u) << c.what;
    // With nothing Public in the first answer there is no job, and so nothing to query again.
    EXPECT_EQ(queries, c.prompted ? 2 : 1) << c.what;
    if (c.prompted) {
      EXPECT_EQ(fake.elevations[0].wait, std::chrono::seconds(120));
    }
  }
}

TEST(MakeNetworksPrivate, JobArgumentIsTheBase64OfTheJsonList) {
  FakePc fake;
  fake.answer = [](const Command&) -> std::optional<std::string> {
    // Both queries get this same text, so the networks still look Public afterwards. The returned
    // message is ignored because this test is about the job's parameters.
    return "Wi-Fi|Public\nHome|Private\nEthernet 2|Public\nWLAN Caf\xc3\xa9|Public\n";
  };
  make_networks_private(fake.pc());
  ASSERT_EQ(fake.elevations.size(), 1u);
  const auto& e = fake.elevations[0];
  EXPECT_EQ(e.file, std::filesystem::path("C:\\Program Files\\Zelvor\\zelvor.exe"));
  // The parameter line is plain ASCII: job name, then the Base64 text (no quoting needed).
  std::string params = e.parameters;
  std::string prefix = "--admin-task network-private ";
  ASSERT_EQ(params.rfind(prefix, 0), 0u) << params;
  std::string arg = params.substr(prefix.size());
  for (char ch : params) EXPECT_LT(static_cast<unsigned char>(ch), 0x80u);
  EXPECT_EQ(decoded_argument(arg), R"(["Wi-Fi", "Ethernet 2", "WLAN Caf\u00e9"])");
  EXPECT_EQ(arg, encode_names({"Wi-Fi", "Ethernet 2", "WLAN Caf\xc3\xa9"}));
  // The way back: decoding must restore the original UTF-8 names, or the job would look for
  // connections that do not exist.
  EXPECT_EQ(decode_names(arg), (std::vector<std::string>{"Wi-Fi", "Ethernet 2", "WLAN Caf\xc3\xa9"}));
}

TEST(MakeNetworksPrivate, SaysItIsForWindowsOnLinux) {
  FakePc fake;
  // Neither a query nor an elevation prompt may come before this answer, as the two empty lists
  // below confirm.
  EXPECT_EQ(make_networks_private(fake.pc(false)), NETWORK_FOR_WINDOWS);
  EXPECT_TRUE(fake.commands.empty());
  EXPECT_TRUE(fake.elevations.empty());
}
