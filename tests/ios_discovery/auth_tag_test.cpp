// Known answers for the announcement tags, and the rules of the matchers built on them.
#include <gtest/gtest.h>

#include "ios/discovery/discovery.h"
#include "platform/error.h"

using namespace zelvor;
using namespace zelvor::ios::discovery;
using ios::io::Bytes;

namespace {

Bytes counting(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

const std::string IDENTIFIER = "2BE6E510-0325-4365-923E-B14C6F57DB3A";

Announcement remotepairing(std::vector<std::pair<std::string, std::string>> txt) {
  Announcement a;
  a.service = REMOTEPAIRING_SERVICE;
  a.instance = "Phone";
  a.port = 49152;
  a.properties = std::move(txt);
  return a;
}

}  // namespace

TEST(AuthTag, SipHashReferenceVector) {
  // The SipHash paper's vector: key 00..0f, message 00..0e.
  std::string message;
  for (int i = 0; i < 15; ++i) message += static_cast<char>(i);
  EXPECT_EQ(siphash24(counting(16), message), 0xa129ca6149be45e5ULL);
  EXPECT_THROW(siphash24(counting(15), message), Error);
}

TEST(AuthTag, KnownAnswers) {
  EXPECT_EQ(remotepairing_auth_tag(counting(16), IDENTIFIER), "8vUlumdW");
  EXPECT_EQ(mobdev2_auth_tag("11111111-2222-3333-4444-555555555555", IDENTIFIER), "DNKInlok1wk=");
}

TEST(AuthTag, RemotePairingMatchNamesTheRecordWhoseKeyProvesTheIdentifier) {
  Bytes phone = counting(16), other(16, 0x55);
  auto answer = remotepairing({{"identifier", IDENTIFIER}, {"authTag", "8vUlumdW"}});
  std::vector<std::pair<std::string, Bytes>> irks = {{"OTHER", other}, {"EMPTY", {}}, {"PHONE", phone}};
  EXPECT_EQ(match_remote_pair_record(answer, irks), "PHONE");
  // Another phone's announcement, a wrong tag, or missing TXT entries name no record.
  EXPECT_EQ(match_remote_pair_record(answer, {{"OTHER", other}}), std::nullopt);
  EXPECT_EQ(
      match_remote_pair_record(remotepairing({{"identifier", IDENTIFIER}, {"authTag", "8vUlumdX"}}), irks),
      std::nullopt);
  EXPECT_EQ(match_remote_pair_record(remotepairing({{"identifier", IDENTIFIER}}), irks), std::nullopt);
  EXPECT_EQ(match_remote_pair_record(remotepairing({{"authTag", "8vUlumdW"}}), irks), std::nullopt);
  // TXT keys ignore case.
  EXPECT_EQ(
      match_remote_pair_record(remotepairing({{"IDENTIFIER", IDENTIFIER}, {"authtag", "8vUlumdW"}}), irks),
      "PHONE");
}

TEST(AuthTag, SyncServiceMatchByMacOrByAnyAuthTag) {
  Announcement a;
  a.service = MOBDEV2_SERVICE;
  a.instance = "A4:C3:F0:11:22:33@fe80::a6c3:f0ff:fe11:2233";
  EXPECT_TRUE(mobdev2_matches(a, "a4:c3:f0:11:22:33", ""));
  EXPECT_FALSE(mobdev2_matches(a, "a4:c3:f0:11:22:34", "11111111-2222-3333-4444-555555555555"));
  // iOS 26.4: a private MAC in the name, the identity in the TXT tags (any of them may be ours).
  a.instance = "02:11:22:33:44:55@fe80::1";
  a.properties = {{"identifier", IDENTIFIER}, {"authTag", "AAAAAAAAAAA="}, {"authTag#1", "DNKInlok1wk="}};
  EXPECT_TRUE(mobdev2_matches(a, "a4:c3:f0:11:22:33", "11111111-2222-3333-4444-555555555555"));
  EXPECT_FALSE(mobdev2_matches(a, "a4:c3:f0:11:22:33", "11111111-2222-3333-4444-555555555556"));
}
