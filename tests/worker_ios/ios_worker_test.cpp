// Real `zelvor --worker ios UDID usb|wifi` processes against a fake usbmuxd and fake iPhones.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/fakes/lib/ios_fake_http.h"
#include "tests/fakes/lib/files.h"
#include "tests/fakes/lib/ios_fake_rig.h"
#include "tests/fakes/lib/secret_search.h"
#include "tests/worker/worker_process.h"

using namespace std::chrono_literals;
using namespace zelvor;
using fakes::FakeIosRig;
using fakes::LocationCommand;
using zelvor::testing::Event;
using zelvor::testing::WorkerProcess;

namespace {

// The developer image for `version` in the worker's data folder.
void cache_image(const FakeIosRig& rig, const std::string& version) {
  // The rig's home directory is where the worker keeps its data, so an image put here is found
  // there. Without it a run on an unmounted phone would turn to the closed download addresses and
  // fail.
  fakes::cache_developer_image(rig.dir() + "/home", version);
}

// `network_limit`: seconds for Apple's service to open the phone over the network; an upper bound for a
// phone that answers (a loaded machine may need many), short where a silent phone must wait it out.
std::unique_ptr<WorkerProcess> start(const FakeIosRig& rig, const std::string& udid, const std::string& link,
                                     const std::string& keepalive = "60",
                                     const std::string& network_limit = "30") {
  // The rig's environment is copied first and the two test settings are written over it, so values
  // passed by a test win over whatever the rig supplies.
  auto env = rig.child_environment();
  env["ZELVOR_TEST_IOS_KEEPALIVE"] = keepalive;
  env["ZELVOR_TEST_IOS_NETWORK_LIMIT"] = network_limit;
  // The image addresses stay the closed local ones the test environment sets.
  return std::make_unique<WorkerProcess>(std::vector<std::string>{"ios", udid, link}, env);
}

// Counts commands that drop the simulated position, as opposed to those that set one. A run that
// should leave the phone where it was must give 0.
std::size_t clears(const std::vector<LocationCommand>& got) {
  return static_cast<std::size_t>(std::count_if(got.begin(), got.end(), [](auto& c) { return c.clear; }));
}

}  // namespace

// Follows one full session on iOS 16: mount from the cached image, first position, keepalive
// repeat, then a stop command that must take the position off the phone again. The keepalive of
// 0.3 makes the repeat come quickly; with the default of 60 the second command could outlast the
// wait.
TEST(IosWorker, Ios16OverUsbMountsSendsRepeatsAndClearsOnStop) {
  FakeIosRig rig("worker_ios16_stop");
  cache_image(rig, "16.7");
  auto phone = rig.add_phone(fakes::ios16_phone());
  auto w = start(rig, phone->spec().udid, "usb", "0.3");
  ASSERT_TRUE(w->wait_event("ready", 60s)) << ::testing::PrintToString(w->lines());
  EXPECT_TRUE(phone->image_mounted());
  EXPECT_EQ(phone->uploaded_image(), fakes::fake_developer_image());
  w->set(48.8566, 2.3522);
  // The same position again after the keepalive, as the phone would otherwise drop back.
  auto got = phone->wait_locations(2, 60s);
  // At least two, not exactly two: with so short a keepalive, further repeats may be recorded
  // before this check runs.
  ASSERT_GE(got.size(), 2u);
  // Coordinates are compared as text, so this also shows that 48.8566 crosses the JSON command and
  // reaches the phone without extra digits.
  EXPECT_EQ(got[0], (LocationCommand{false, "48.8566", "2.3522"}));
  EXPECT_EQ(got[1], got[0]);
  ASSERT_TRUE(w->wait_event("moved", 20s));
  w->send_json({{"cmd", "stop"}});
  ASSERT_TRUE(w->wait_event("cleared", 60s)) << ::testing::PrintToString(w->lines());
  EXPECT_EQ(w->wait_exit(), 0);
  // The worker has sent the clear; the fake phone's own thread records it a moment later.
  got = phone->locations();
  // Each round asks for one command more than is known, so with 5 recorded it waits up to 200 ms
  // for a sixth. Late repeats may still come in ahead of the clear, so the loop goes on until the
  // last entry is a clear or 20 seconds have passed. The empty test comes first because back() on
  // an empty vector is undefined.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       (got.empty() || !got.back().clear) && std::chrono::steady_clock::now() < until;)
    got = phone->wait_locations(got.size() + 1, 200ms);
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(got.back().clear);
}

// Runs a whole session with tracing on, then searches the log twice: for message markers that must
// be there, and for values of the pair record that must not be.
TEST(IosWorker, WithTheTraceEntryEveryMessageIsWrittenAndNoSecretOfThePairRecord) {
  FakeIosRig rig("worker_ios_trace");
  cache_image(rig, "16.7");
  auto phone = rig.add_phone(fakes::ios16_phone());
  const std::string udid = phone->spec().udid;
  // The environment is built by hand because start() has no way to pass the extra trace entry.
  auto env = rig.child_environment();
  env["ZELVOR_TEST_IOS_KEEPALIVE"] = "60";
  env["ZELVOR_TEST_IOS_NETWORK_LIMIT"] = "30";
  env["ZELVOR_IOS_TRACE"] = "1";
  auto w = std::make_unique<WorkerProcess>(std::vector<std::string>{"ios", udid, "usb"}, env);
  ASSERT_TRUE(w->wait_event("ready", 60s)) << ::testing::PrintToString(w->lines());
  w->set(48.8566, 2.3522);
  ASSERT_TRUE(w->wait_event("moved", 20s));
  w->send_json({{"cmd", "stop"}});
  ASSERT_TRUE(w->wait_event("cleared", 60s)) << ::testing::PrintToString(w->lines());
  // The log is read after the process has exited, so the worker can no longer be writing to it.
  EXPECT_EQ(w->wait_exit(), 0);

  std::string trace = zelvor::testing::read_file(std::filesystem::path(rig.dir()) / "home/.brimsel" /
                                                 ("ios-trace-" + udid + ".log"));
  ASSERT_FALSE(trace.empty());
  // Decoded, one message a line, both ways.
  for (const char* seen : {"usbmux -> ", "usbmux <- ", "plist -> ", "plist <- ", "\"ReadPairRecord\"",
                           "\"StartSession\"", "\"StartService\"", "<masked, "})
    EXPECT_NE(trace.find(seen), std::string::npos) << seen << "\n" << trace;
  // This is the record the fake usbmuxd holds for the phone, so the search uses the real values of
  // this run and not a fixed list.
  auto record = rig.usbmuxd().pair_record(udid);
  ASSERT_TRUE(record);
  // Counts the values really searched for. Without it the test would also pass on an empty record,
  // where the loop has nothing to check.
  std::size_t secrets = 0;
  for (const auto& [key, value] : record->view().items()) {
    if (key == "WiFiMACAddress") continue;  // the phone's address, which its own messages name
    // A value may be binary data or a string, and both are brought to plain bytes for the search.
    // Values of other types leave this empty and are skipped, as are empty strings, which have
    // nothing to find.
    ios::io::Bytes bytes;
    if (auto d = value.as_data()) bytes = *d;
    if (auto t = value.as_string()) bytes.assign(t->begin(), t->end());
    if (bytes.empty()) continue;
    ++secrets;
    // An empty result means the value was not found in the trace. The key is printed on failure to
    // tell which entry leaked.
    EXPECT_EQ(fakes::secret_shown(trace, bytes), "") << key;
  }
  EXPECT_GE(secrets, 5u);  // keys, certificates and identifiers of the record were looked for
}

// Closing the input ends the run differently from a stop command: the worker still reports
// "cleared", but no clear command may reach the phone, which keeps its last position.
TEST(IosWorker, EndOfInputOnIos16LeavesThePositionOnThePhone) {
  FakeIosRig rig("worker_ios16_eof");
  auto spec = fakes::ios16_phone();
  spec.image_mounted = true;  // already mounted: accepted, nothing uploaded
  auto phone = rig.add_phone(spec);
  auto w = start(rig, spec.udid, "usb");
  ASSERT_TRUE(w->wait_event("ready", 60s)) << ::testing::PrintToString(w->lines());
  w->set(-33.8688, 151.2093);
  // Exactly one command is expected here, because the default keepalive of 60 is far longer than
  // this step normally takes.
  ASSERT_EQ(phone->wait_locations(1, 60s).size(), 1u);
  w->close_input();
  ASSERT_TRUE(w->wait_event("cleared", 60s)) << ::testing::PrintToString(w->lines());
  EXPECT_EQ(w->wait_exit(), 0);
  auto got = phone->locations();
  EXPECT_EQ(clears(got), 0u);
  EXPECT_EQ(got.front(), (LocationCommand{false, "-33.8688", "151.2093"}));
  EXPECT_TRUE(phone->uploaded_image().empty());
}

// Both phones are refused before any position is sent, and the reason must arrive as text in the
// error event, since the exit code does not carry it.
TEST(IosWorker, RefusalsAndFailuresReachTheErrorEvent) {
  struct Case {
    fakes::PhoneSpec spec;
    std::string error;
  } cases[] = {
      {[] {
         // The image is marked as mounted so that a failed mount cannot be the cause of the error;
         // what remains is the iOS version.
         auto s = fakes::ios17_2_phone();
         s.image_mounted = true;
         return s;
       }(),
       "RuntimeError: iOS 17.0-17.3 is not supported. Update to 17.4 or later."},
      {fakes::ios16_developer_mode_off_phone(),
       "DeveloperModeIsNotEnabledError: Developer Mode is off on the iPhone."},
  };
  // Gives each case a rig of its own name, "worker_ios_refused_0" and then "worker_ios_refused_1".
  int i = 0;
  for (const auto& c : cases) {
    FakeIosRig rig("worker_ios_refused_" + std::to_string(i++));
    cache_image(rig, "16.7");
    auto phone = rig.add_phone(c.spec);
    auto w = start(rig, c.spec.udid, "usb");
    ASSERT_TRUE(w->wait_event("error", 60s)) << ::testing::PrintToString(w->lines());
    EXPECT_EQ(w->events().back(), (Event{"error", c.error}));
    // A failed run still exits with 0. The command line tests expect 1 when arguments are missing,
    // so the code alone does not tell whether a session worked.
    EXPECT_EQ(w->wait_exit(), 0);
    EXPECT_TRUE(phone->locations().empty());
  }
}

// No phone is added to the rig, so the lookup itself fails. Over USB there is no second way to
// search, hence a single error event and no status before it.
TEST(IosWorker, MissingPhoneOverUsbFailsWithoutStatus) {
  FakeIosRig rig("worker_ios_missing");
  auto w = start(rig, "00008030-0000000000000042", "usb");
  ASSERT_TRUE(w->wait_event("error", 60s));
  auto events = w->events();
  ASSERT_EQ(events.size(), 1u) << ::testing::PrintToString(events);
  EXPECT_EQ(events[0],
            (Event{"error", "DeviceNotFoundError: The iPhone 00008030-0000000000000042 is not connected."}));
}

TEST(IosWorker, WifiPhoneSeenByAppleServiceTakesTheSimulateLocationRoad) {
  FakeIosRig rig("worker_ios_wifi");
  cache_image(rig, "16.7");
  // "Network" makes the fake usbmuxd list the phone as attached over the network, which is what a
  // Wi-Fi run looks for first.
  auto phone = rig.add_phone(fakes::ios16_phone(), true, "Network");
  auto w = start(rig, phone->spec().udid, "wifi");
  ASSERT_TRUE(w->wait_event("ready", 60s)) << ::testing::PrintToString(w->lines());
  EXPECT_TRUE(phone->image_mounted());
  w->set(1.25, -2.5);
  auto got = phone->wait_locations(1, 60s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (LocationCommand{false, "1.25", "-2.5"}));
  w->send_json({{"cmd", "stop"}});
  ASSERT_TRUE(w->wait_event("cleared", 60s));
}

// Covers two ways in which the first lookup fails: no phone with this UDID is attached, or a
// locked one is listed but does not answer in time. Both must lead to the network search, with the
// kind of failure named in the status.
TEST(IosWorker, WifiPhoneNotSeenByAppleServiceNamesTheFailureInAStatus) {
  struct Case {
    bool attached_locked;
    std::string kind;
  } cases[] = {{false, "DeviceNotFoundError"}, {true, "TimeoutError"}};
  int i = 0;
  for (const auto& c : cases) {
    FakeIosRig rig("worker_ios_wifi_unseen_" + std::to_string(i++));
    std::string udid = "00008030-0000000000000043";
    if (c.attached_locked) {
      auto spec = fakes::locked_phone();
      udid = spec.udid;
      rig.add_phone(spec, true, "Network");
    }
    // The keepalive is given only to reach the parameter after it. The limit of 3 keeps the locked
    // case short, as that phone has to be waited out.
    auto w = start(rig, udid, "wifi", "60", "3");
    ASSERT_TRUE(w->wait_event("error", 60s)) << ::testing::PrintToString(w->lines());
    auto events = w->events();
    // Other events may lie between the first status and the final error, so only the two ends are
    // checked, and the error's text is left open.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], (Event{"status", "Apple service did not see the phone on Wi-Fi (" + c.kind +
                                              "), searching the network"}));
    EXPECT_EQ(events.back().event, "error");
  }
}
