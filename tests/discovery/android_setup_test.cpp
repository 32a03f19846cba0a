// The Android automatic Wi-Fi set-up against the fake adb program, on a clock the test moves by hand.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "app/discovery/adb.h"
#include "app/discovery/android_setup.h"
#include "app/phone_setup.h"
#include "platform/error.h"
#include "tests/fakes/lib/failure_kind.h"
#include "tests/fakes/lib/fake_adb.h"
#include "tests/fakes/lib/loop_thread.h"
#include "tests/fakes/lib/os.h"

using namespace std::chrono_literals;
using namespace zelvor;
using namespace zelvor::discovery;
using nlohmann::json;

namespace {

// Joins an AndroidSetup to a scripted adb and records what it says, logs and waits for. The
// callbacks hold this and a pointer to done, so a Rig must stay where it was built while any
// set-up made from its options is in use.
struct Rig {
  fakes::FakeAdb adb;
  SerialSet done;
  // Seconds; it moves only when a test changes it.
  double now = 1000.0;
  std::vector<std::string> notes, log;
  std::vector<std::chrono::milliseconds> sleeps;
  std::unique_ptr<AndroidSetup> setup;

  // The devices text lists "serial state" entries parted by semicolons, and the rules decide what
  // adb answers to other commands.
  explicit Rig(const std::string& devices, json rules = json::array()) {
    adb.devices(devices);
    // The environment belongs to the whole process and the final 1 overwrites older values, so
    // finish with one Rig before building the next.
    for (const auto& [k, v] : adb.env()) setenv(k.c_str(), v.c_str(), 1);
    adb.script(rules);
    setup = std::make_unique<AndroidSetup>(options());
  }
  // Also used by tests that change a few options and build their own AndroidSetup, which then
  // still reports into this Rig.
  AndroidSetupOptions options() {
    AndroidSetupOptions o;
    o.adb = [](const std::vector<std::string>& args) { return adb_with(fakes::FakeAdb::program(), args); };
    o.now = [this] { return now; };
    // Notes the length of the pause and returns at once; false means that no stop was requested,
    // so the set-up carries on.
    o.wait = [this](std::chrono::milliseconds d, const platform::StopSignal&) {
      sleeps.push_back(d);
      return false;
    };
    o.say = [this](const std::string& t) { notes.push_back(t); };
    o.log = [this](const std::string& t) { log.push_back(t); };
    o.done = &done;
    return o;
  }
  // The calls since the last look, the device list left out.
  std::vector<std::string> new_calls() {
    auto all = adb.joined_calls();
    std::vector<std::string> out;
    for (std::size_t i = seen; i < all.size(); ++i)
      if (all[i] != "devices") out.push_back(all[i]);
    // The mark counts the left-out device lists too, because it indexes the full call list; using
    // the size of out would show old calls again.
    seen = all.size();
    return out;
  }
  std::size_t seen = 0;
};

const json ROUTE_WITH_SRC = {
    {"match", "shell ip route"},
    {"stdout",
     "default via 192.168.1.1 dev wlan0 proto dhcp metric 600\n"
     "192.168.1.0/24 dev wlan0 proto kernel scope link src 192.168.1.57 metric 600\n"}};
// The trailing line break must be trimmed, or it would end up in the note before the colon.
const json MODEL = {{"match", "shell getprop ro.product.model"}, {"stdout", "Pixel 7\n"}};

}  // namespace

// "ab" consists of allowed characters and fails on length alone, while 80 characters pass and 81
// do not. "R58M\n" catches a pattern whose end mark also matches just before a final line break.
TEST(SafeSerial, WholeSerialOfThreeToEightyPlainCharacters) {
  struct Case {
    std::string serial;
    bool safe;
  } cases[] = {
      {"R58M123", true}, {"emulator-5554", true},      {"192.168.1.4:5555", true},    {"a.b_c", true},
      {"ab", false},     {std::string(80, 'x'), true}, {std::string(81, 'x'), false}, {"bad$serial", false},
      {"-s", false},     {"semi;colon", false},        {"space here", false},         {"R58M\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_serial(c.serial), c.safe) << c.serial;
}

TEST(AndroidSetup, RouteLineWithSrcGivesTheAddressAndThePhoneIsConnected) {
  Rig r("R58M123 device", json::array({MODEL, ROUTE_WITH_SRC}));
  r.setup->auto_android();
  // The order matters: the address is read while the phone still answers over USB, then tcpip
  // restarts its adb service in network mode, and only then can the connect work.
  EXPECT_EQ(r.new_calls(), (std::vector<std::string>{"-s R58M123 shell getprop ro.product.model",
                                                     "-s R58M123 shell ip route", "-s R58M123 tcpip 5555",
                                                     "connect 192.168.1.57:5555"}));
  // The one pause of a successful pass lies between tcpip and connect and gives the phone time to
  // start listening.
  EXPECT_EQ(r.sleeps, std::vector<std::chrono::milliseconds>{2000ms});
  EXPECT_EQ(r.notes, std::vector<std::string>{"Pixel 7: Wi-Fi ready. You can unplug."});
  EXPECT_TRUE(r.done.contains("R58M123"));
  EXPECT_TRUE(r.log.empty());
  // Done for this run.
  r.now += 3600;
  r.setup->auto_android();
  EXPECT_TRUE(r.new_calls().empty());
}

TEST(AndroidSetup, WlanAddressFallsBackToTheInterfacesOwnAddress) {
  struct Case {
    std::string route, addr;
    std::optional<std::string> address;
    int commands;
  } cases[] = {
      {"192.168.1.0/24 dev wlan0 proto kernel scope link src 192.168.1.57\n", "", "192.168.1.57", 1},
      // No wlan0 route (mobile data): the interface's own inet line.
      {"default via 10.0.0.1 dev rmnet0 src 10.44.0.2\n",
       "30: wlan0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500\n    inet 192.168.1.77/24 brd 192.168.1.255 "
       "scope "
       "global wlan0\n",
       "192.168.1.77", 2},
      // An inet line inside the route output counts too (both patterns on every line).
      {"inet 172.16.0.9/16 oddly here\n", "", "172.16.0.9", 1},
      // "src" before "wlan0" on the line is no match.
      {"10.0.0.0/8 src 10.0.0.5 dev wlan0\n", "", std::nullopt, 2},
      {"", "", std::nullopt, 2},
  };
  for (const auto& c : cases) {
    // wlan_address() is called directly with a serial, so no phone needs to be listed.
    Rig r("", json::array({{{"match", "shell ip route"}, {"stdout", c.route}},
                           {{"match", "addr show wlan0"}, {"stdout", c.addr}}}));
    EXPECT_EQ(r.setup->wlan_address("R58M123"), c.address) << c.route;
    EXPECT_EQ(r.new_calls().size(), static_cast<std::size_t>(c.commands)) << c.route;
  }
}

TEST(AndroidSetup, NoWifiAddressIsSaidAtEveryAttemptTwentySecondsApart) {
  Rig r("R58M123 device");  // getprop answers nothing, no routes, no addresses
  r.setup->auto_android();
  const std::string note =
      "Android phone: connect the phone to the same Wi-Fi as this PC to use it without the cable.";
  EXPECT_EQ(r.notes, std::vector<std::string>{note});
  EXPECT_EQ(r.new_calls(), (std::vector<std::string>{"-s R58M123 shell getprop ro.product.model",
                                                     "-s R58M123 shell ip route",
                                                     "-s R58M123 shell ip -f inet addr show wlan0"}));
  // The time is kept for a failed attempt too; the retry gap is measured from it.
  EXPECT_EQ(r.setup->auto_tried().at("R58M123"), 1000.0);
  // 19.9 seconds after the attempt is too early, while exactly 20.0 is enough, so the limit is
  // inclusive.
  r.now = 1019.9;
  r.setup->auto_android();
  EXPECT_TRUE(r.new_calls().empty()) << "too soon";
  r.now = 1020.0;
  r.setup->auto_android();
  EXPECT_EQ(r.new_calls().size(), 3u);
  EXPECT_EQ(r.notes, (std::vector<std::string>{note, note}));
  // Staying out of the done set is what keeps the phone eligible for later attempts.
  EXPECT_FALSE(r.done.contains("R58M123"));
}

// The refusal comes as ordinary output and the rule sets no exit code, so success has to be judged
// from the text adb prints.
TEST(AndroidSetup, ARefusedConnectIsTriedAgainAfterTwentySeconds) {
  Rig r("R58M123 device",
        json::array({MODEL,
                     ROUTE_WITH_SRC,
                     {{"match", "connect 192.168.1.57:5555"},
                      {"stdout", "failed to connect to '192.168.1.57:5555': Connection refused\n"}}}));
  r.setup->auto_android();
  EXPECT_EQ(r.new_calls().back(), "connect 192.168.1.57:5555");
  // A refused connect is not announced, unlike a missing Wi-Fi address.
  EXPECT_TRUE(r.notes.empty());
  r.now += 19;
  r.setup->auto_android();
  EXPECT_TRUE(r.new_calls().empty());
  r.now += 1;
  // The new rules replace the old ones, so the refusal is gone and connect gets the fake's
  // standard answer.
  r.adb.script(json::array({MODEL, ROUTE_WITH_SRC}));
  r.setup->auto_android();
  EXPECT_EQ(r.new_calls().back(), "connect 192.168.1.57:5555");
  EXPECT_EQ(r.notes, std::vector<std::string>{"Pixel 7: Wi-Fi ready. You can unplug."});
  EXPECT_EQ(r.setup->auto_tried().at("R58M123"), 1020.0);
}

// Only the first entry qualifies. The others are phones already on the network, one not yet
// allowed, serials that are too short, too long or contain a dollar sign, and a line without a
// state.
TEST(AndroidSetup, OnlyUsbPhonesReadyForDebuggingWithSafeSerialsAreTouched) {
  std::string list =
      "List of devices attached\n"
      "R58M123\tdevice\n"
      "192.168.1.57:5555\tdevice\n"
      "adb-R58M123-x._adb-tls-connect._tcp\tdevice\n"
      "AUTH999\tunauthorized\n"
      "ab\tdevice\n" +
      std::string(81, 'x') + "\tdevice\n" +
      "bad$serial\tdevice\n"
      "lonely\n";
  Rig r("", json::array({{{"exact", "devices"}, {"stdout", list}}, MODEL, ROUTE_WITH_SRC}));
  r.setup->auto_android();
  auto calls = r.new_calls();
  // The network name adb-R58M123-x also contains R58M123, so this loop alone would let it through;
  // the single connect and the single tried entry below rule it out.
  for (const auto& c : calls)
    EXPECT_EQ(c.find("R58M123") != std::string::npos || c.rfind("connect", 0) == 0, true) << c;
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "connect 192.168.1.57:5555"), 1);
  EXPECT_EQ(r.setup->auto_tried().size(), 1u);
  EXPECT_TRUE(r.done.contains("R58M123"));
  // Allowed later: set up at the next pass.
  r.adb.script(json::array({{{"exact", "devices"}, {"stdout", "List of devices attached\nAUTH999\tdevice\n"}},
                            MODEL,
                            ROUTE_WITH_SRC}));
  // The clock has not moved, yet AUTH999 is handled at once: while unauthorized it was never
  // entered as tried, so no retry gap applies to it.
  r.setup->auto_android();
  EXPECT_EQ(r.new_calls().front(), "-s AUTH999 shell getprop ro.product.model");
}

TEST(AndroidSetup, AdbFailuresEndThePassOrSkipThePhoneQuietly) {
  // No tool at all: the pass ends at once, nothing said or logged.
  Rig none("R58M123 device");
  auto o = none.options();
  // An empty optional stands for a tool that is not there, so even listing the devices fails and
  // no phone is entered as tried.
  o.adb = [](const std::vector<std::string>& args) { return adb_with(std::nullopt, args); };
  AndroidSetup quiet(o);
  quiet.auto_android();
  EXPECT_TRUE(none.notes.empty());
  EXPECT_TRUE(none.log.empty());
  EXPECT_TRUE(quiet.auto_tried().empty());

  // One phone's command times out: that phone is skipped, the next one is set up.
  Rig r("SLOW001 device;R58M123 device", json::array({MODEL, ROUTE_WITH_SRC}));
  auto o2 = r.options();
  o2.adb = [](const std::vector<std::string>& args) -> std::string {
    // Phone commands have the form "-s", serial, command, so the serial is at index 1; the size
    // test keeps the one-word "devices" call from reading past the end.
    if (args.size() > 1 && args[1] == "SLOW001")
      throw Error(Kind::TimeoutError, "adb did not answer within 30 s.");
    return adb_with(fakes::FakeAdb::program(), args);
  };
  AndroidSetup setup(o2);
  setup.auto_android();
  EXPECT_EQ(r.notes, std::vector<std::string>{"Pixel 7: Wi-Fi ready. You can unplug."});
  // The phone that timed out counts as tried too, so it is not asked again at every pass.
  EXPECT_EQ(setup.auto_tried().size(), 2u);
  EXPECT_FALSE(r.done.contains("SLOW001"));
}

TEST(AndroidSetup, OtherFailuresEndThePassAndTheLoopLogsThem) {
  Rig r("R58M123 device");
  auto o = r.options();
  o.adb = [](const std::vector<std::string>& args) -> std::string {
    // A single argument is the device list, which succeeds; the failure then strikes at the first
    // command to the phone.
    if (args.size() == 1) return "List of devices attached\nR58M123\tdevice";
    throw Error(Kind::RuntimeError, "something odd");
  };
  platform::StopSignal stop;
  int passes = 0;
  // Stands in for the pause after each pass. The second one requests the stop and returns true,
  // which ends auto_setup() on this same thread.
  o.wait = [&](std::chrono::milliseconds d, const platform::StopSignal&) {
    r.sleeps.push_back(d);
    if (++passes == 2) stop.request_stop();
    return stop.stop_requested();
  };
  AndroidSetup setup(o);
  setup.auto_setup(stop);
  // Two passes give one log line; the clock stays at 1000.0, so the phone's retry gap is still
  // open at the second pass.
  EXPECT_EQ(r.log, std::vector<std::string>{"Automatic setup: RuntimeError something odd"});
  EXPECT_EQ(r.sleeps, (std::vector<std::chrono::milliseconds>{4000ms, 4000ms}));
}

// The real pauses, an hour long here: a stop request ends the loop during the pause between passes and
// during the pause before a phone's Wi-Fi connect, which is then not made.
TEST(AndroidSetup, StopEndsThePausesAtOnce) {
  for (bool before_connect : {false, true}) {
    SCOPED_TRACE(before_connect ? "before the connect" : "between passes");
    // An unauthorized phone leaves nothing to do after the listing, so the loop goes straight to
    // the pause between passes.
    Rig r(before_connect ? "R58M123 device" : "R58M123 unauthorized", json::array({MODEL, ROUTE_WITH_SRC}));
    auto o = r.options();
    // With no wait function given, the set-up uses its real pauses, which a stop request has to
    // interrupt.
    o.wait = {};
    o.pass_pause = std::chrono::hours(1);
    o.connect_pause = std::chrono::hours(1);
    // Declared before the set-up and the loop thread, so they are destroyed after them; the adb
    // callback uses them from that thread.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> calls;
    o.adb = [&](const std::vector<std::string>& args) {
      std::string out = adb_with(fakes::FakeAdb::program(), args);
      // Locked only after adb has answered, so the test thread is not held up while the program
      // runs.
      std::lock_guard lock(m);
      calls.push_back(args.back());
      cv.notify_all();
      return out;
    };
    AndroidSetup setup(o);
    zelvor::testing::LoopThread loop([&](const platform::StopSignal& stop) { setup.auto_setup(stop); });
    {
      // The pass has listed the phones, and with one plugged in switched it to TCP.
      std::unique_lock lock(m);
      // The condition is tested before waiting, so a call made earlier is not missed. "5555" is
      // the last argument of the tcpip command, the step just before the connect pause.
      ASSERT_TRUE(cv.wait_for(lock, 20s,
                              [&] { return !calls.empty() && (!before_connect || calls.back() == "5555"); }));
    }
    loop.request_stop();
    // Twenty seconds against a pause of an hour: the loop can only end in time if the request
    // breaks the pause.
    ASSERT_TRUE(loop.ended_within(20s));
    EXPECT_EQ(r.adb.joined_calls().back(), before_connect ? "-s R58M123 tcpip 5555" : "devices");
    EXPECT_TRUE(r.notes.empty());
  }
}

TEST(AndroidWifiAction, ValuesGoToAdbAsSeparateArguments) {
  fakes::FakeAdb adb;
  for (const auto& [k, v] : adb.env()) setenv(k.c_str(), v.c_str(), 1);
  // The answer arrives on the error output with exit code 1, yet its text must reach the user as
  // the result and not as an exception.
  adb.script(json::array({{{"match", "pair 192.168.1.20:37000 000000"},
                           {"stderr", "Failed: Wrong password or connection was dropped.\n"},
                           {"exit", 1}}}));
  PhoneSetupHooks hooks;
  hooks.adb = [](const std::vector<std::string>& args) { return adb_with(fakes::FakeAdb::program(), args); };
  // Blanks around the values are trimmed. An empty code means connect; with a code the same
  // address is used for pair.
  EXPECT_EQ(android_wifi("  192.168.1.20:37000 ", "", hooks), "connected to 192.168.1.20:37000");
  EXPECT_EQ(android_wifi("192.168.1.20:37000", " 000000 ", hooks),
            "Failed: Wrong password or connection was dropped.");
  // A value with blanks or shell words stays one argument.
  android_wifi("10.0.0.2:5555; rm -rf ~", "", hooks);
  auto calls = adb.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"connect", "192.168.1.20:37000"}));
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"pair", "192.168.1.20:37000", "000000"}));
  EXPECT_EQ(calls[2].args, (std::vector<std::string>{"connect", "10.0.0.2:5555; rm -rf ~"}));

  // Refused are an address that is empty after trimming and either value starting with a hyphen,
  // which adb would read as an option. " --help" and " -x" show that the hyphen test comes after
  // the trimming.
  for (const auto& [address, code] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"   ", ""}, {"-s", ""}, {" --help", ""}, {"1.2.3.4:5", "-x"}, {"1.2.3.4:5", " -x"}}) {
    try {
      android_wifi(address, code, hooks);
      ADD_FAILURE() << address << " " << code;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), ANDROID_ADDRESS_HINT) << address << " " << code;
    }
  }
  EXPECT_EQ(adb.calls().size(), 3u) << "refused values never reach adb";

  // Before the tools are downloaded the action says so.
  hooks.adb = [](const std::vector<std::string>& args) { return adb_with(std::nullopt, args); };
  try {
    // The address is valid here, so it gets past the checks and the failure comes from the missing
    // tool.
    android_wifi("192.168.1.20:37000", "", hooks);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), ADB_STILL_DOWNLOADING);
  }
}
