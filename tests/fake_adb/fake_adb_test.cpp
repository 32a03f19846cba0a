// The fake adb that the worker, link, scan and HTTP tests share: its defaults, script rules and log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process.h"
#include "tests/fakes/lib/fake_adb.h"

using namespace std::chrono_literals;
using nlohmann::json;
using zelvor::fakes::FakeAdb;

namespace {

// Runs the fake adb as a real child process and returns its output and exit code. `args` leaves
// out the program name, which goes first in argv here. The environment from `adb.env()` is how the
// child learns of the device list, script and log, so a setting must be made before the call that
// relies on it.
zelvor::platform::ChildResult call(const FakeAdb& adb, std::vector<std::string> args,
                                   std::chrono::milliseconds limit = 20s) {
  zelvor::platform::ChildOptions o;
  o.argv = {FakeAdb::program()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = adb.env();
  return zelvor::platform::run(o, limit);
}

TEST(FakeAdb, DefaultAnswers) {
  FakeAdb adb;
  adb.devices("SER1;127.0.0.1:5555 device model:Pixel_7 product:panther;SER3 unauthorized");
  auto sdk = call(adb, {"-s", "SER1", "shell", "getprop", "ro.build.version.sdk"});
  EXPECT_EQ(sdk.output, "33\n");
  EXPECT_EQ(sdk.exit_code, 0);
  EXPECT_EQ(call(adb, {"devices"}).output,
            "List of devices attached\nSER1\tdevice\n127.0.0.1:5555\tdevice\nSER3\tunauthorized\n\n");
  auto long_list = call(adb, {"devices", "-l"}).output;
  EXPECT_THAT(long_list, testing::HasSubstr(
                             "127.0.0.1:5555        device model:Pixel_7 product:panther transport_id:2\n"));
  EXPECT_THAT(long_list, testing::StartsWith("List of devices attached\nSER1 "));
  EXPECT_EQ(call(adb, {"connect", "127.0.0.1:5555"}).output, "connected to 127.0.0.1:5555\n");
  EXPECT_THAT(call(adb, {"version"}).output, testing::StartsWith("Android Debug Bridge version"));
  // No default knows this command, so it succeeds silently.
  auto other = call(adb, {"-s", "SER1", "shell", "cmd", "location", "providers", "add-test-provider", "gps"});
  EXPECT_EQ(other.output, "");
  EXPECT_EQ(other.exit_code, 0);
}

TEST(FakeAdb, FirstMatchingRuleAnswers) {
  FakeAdb adb;
  // Order matters: the sdk query also contains "getprop", so the last rule would answer "never" if
  // the more specific rule did not come before it.
  adb.script(json::array({
      {{"exact", "devices"}, {"stdout", "List of devices attached\n\n"}},
      {{"match", "getprop ro.build.version.sdk"}, {"stdout", "30\n"}, {"stderr", "warn\n"}, {"exit", 0}},
      {{"regex", "^-s \\S+ shell appops"}, {"stdout", "Security exception"}, {"exit", 255}},
      {{"match", "getprop"}, {"stdout", "never"}},
  }));
  adb.devices("SER1");
  EXPECT_EQ(call(adb, {"devices"}).output, "List of devices attached\n\n");
  // The header with its newline is 25 characters long, so SER1 at offset 25 is the first entry of
  // the default listing.
  EXPECT_EQ(call(adb, {"devices", "-l"}).output.find("SER1"), 25u);  // "exact" does not match "devices -l"
  auto sdk = call(adb, {"-s", "X", "shell", "getprop", "ro.build.version.sdk"});
  EXPECT_EQ(sdk.output, "30\nwarn\n");  // standard output first, then standard error
  auto appops = call(adb, {"-s", "X", "shell", "appops", "set"});
  EXPECT_EQ(appops.exit_code, 255);
  EXPECT_EQ(appops.output, "Security exception");
}

TEST(FakeAdb, TimesLimitsARuleToItsFirstCalls) {
  FakeAdb adb;
  adb.script(
      json::array({{{"match", "connect"}, {"times", 2}, {"stdout", "failed to connect\n"}, {"exit", 1}}}));
  EXPECT_EQ(call(adb, {"connect", "127.0.0.1:5555"}).exit_code, 1);
  EXPECT_EQ(call(adb, {"connect", "127.0.0.1:5555"}).exit_code, 1);
  // Earlier matching calls are counted from the log: the first two calls see 0 and 1, this one
  // sees 2, so the rule is skipped and the default answers.
  auto third = call(adb, {"connect", "127.0.0.1:5555"});
  EXPECT_EQ(third.exit_code, 0);
  EXPECT_EQ(third.output, "connected to 127.0.0.1:5555\n");
}

TEST(FakeAdb, DelayAndHang) {
  FakeAdb adb;
  adb.script(json::array(
      {{{"match", "slow"}, {"delay", 0.3}, {"stdout", "late"}}, {{"match", "stuck"}, {"hang", true}}}));
  auto t0 = std::chrono::steady_clock::now();
  auto slow = call(adb, {"slow"});
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_EQ(slow.output, "late");
  // A hanging call sleeps 60 s before exiting, so the 300 ms limit is what ends it.
  auto stuck = call(adb, {"stuck"}, 300ms);
  EXPECT_TRUE(stuck.timed_out);
}

TEST(FakeAdb, LogsEveryArgumentVectorWithTimestamps) {
  FakeAdb adb;
  auto before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The blank, the quotes and the two-byte UTF-8 character must survive both the command line and
  // the JSON log unchanged.
  call(adb, {"-s", "SER 1", "shell", "echo", "\"quoted\"", "caf\xc3\xa9"});
  call(adb, {"devices"});
  auto calls = adb.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"-s", "SER 1", "shell", "echo", "\"quoted\"", "caf\xc3\xa9"}));
  EXPECT_EQ(calls[1].joined(), "devices");
  // The second of slack absorbs the rounding of the logged time and small wall clock adjustments.
  EXPECT_GE(calls[0].time, before - 1);
  EXPECT_GT(calls[0].mono_ns, 0);
  EXPECT_LE(calls[0].mono_ns, calls[1].mono_ns);
  EXPECT_EQ(adb.joined_calls()[1], "devices");
}

}  // namespace
