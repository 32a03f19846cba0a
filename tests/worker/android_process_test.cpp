// Real `zelvor --worker android SERIAL usb` processes driven through their standard input, with the fake
// adb answering from a script and logging every call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/fakes/lib/fake_adb.h"
#include "tests/worker/worker_process.h"
#include "tests/fakes/lib/os.h"

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ElementsAre;
using testing::IsEmpty;
using zelvor::fakes::FakeAdb;
using zelvor::testing::Event;
using zelvor::testing::WorkerProcess;

namespace {

const std::string PREFIX = "-s SER1 shell ";
const std::string LOC = PREFIX + "cmd location providers ";

std::vector<std::string> setup_calls(const std::vector<std::string>& providers) {
  std::vector<std::string> out{PREFIX + "getprop ro.build.version.sdk",
                               PREFIX + "appops set com.android.shell android:mock_location allow"};
  for (const auto& p : providers) {
    out.push_back(LOC + "add-test-provider " + p);
    out.push_back(LOC + "set-test-provider-enabled " + p + " true");
  }
  return out;
}

std::string set_call(const std::string& provider, const std::string& text) {
  return LOC + "set-test-provider-location " + provider + " --location " + text + " --accuracy 5";
}

std::vector<std::string> removal_calls(const std::vector<std::string>& providers) {
  std::vector<std::string> out;
  for (const auto& p : providers) out.push_back(LOC + "remove-test-provider " + p);
  return out;
}

// The calls after the set-up, or all of them when the set-up is not complete.
std::vector<std::string> after(const std::vector<std::string>& calls, size_t n) {
  if (calls.size() < n) return calls;
  return {calls.begin() + static_cast<long>(n), calls.end()};
}

std::vector<std::string> names(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.event);
  return out;
}

struct AndroidWorker {
  FakeAdb adb;
  std::unique_ptr<WorkerProcess> worker;
  void start(std::map<std::string, std::string> extra_env = {}) {
    auto env = adb.env();
    for (auto& [k, v] : extra_env) env[k] = v;
    worker = std::make_unique<WorkerProcess>(std::vector<std::string>{"android", "SER1", "usb"}, env);
    worker->progress = [this] { return adb.calls().size(); };
  }
  // Waits for the worker to end and returns its final event.
  Event finish() {
    auto code = worker->wait_exit();
    EXPECT_EQ(code, 0);
    auto events = worker->events();
    if (events.empty()) return {};
    return events.back();
  }
  size_t count(const std::string& joined) {
    auto calls = adb.joined_calls();
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), joined));
  }
};

TEST(AndroidWorker, EventOrderAndOnlyTheNewestPositionIsSent) {
  AndroidWorker w;
  // A slow version check keeps the pump from starting while the positions arrive.
  w.adb.script(
      json::array({{{"match", "getprop ro.build.version.sdk"}, {"stdout", "33\n"}, {"delay", 0.8}}}));
  w.start();
  w.worker->set(10.0, 20.0);
  w.worker->set(11.0, 21.0);
  w.worker->set(-33.8688, 151.2093);
  ASSERT_TRUE(w.worker->wait_event("moved"));
  w.worker->send_json({{"cmd", "stop"}});
  EXPECT_EQ(w.finish(), (Event{"cleared", ""}));
  EXPECT_EQ(w.worker->events(),
            (std::vector<Event>{{"ready", ""}, {"moved", "-33.868800, 151.209300"}, {"cleared", ""}}));
  auto calls = w.adb.joined_calls();
  auto setup = setup_calls({"gps", "network", "fused"});
  ASSERT_GE(calls.size(), setup.size());
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + static_cast<long>(setup.size())), setup);
  auto rest = after(calls, setup.size());
  // Sends (possibly repeated by the keepalive) of the newest position only, then the removal.
  auto removal = removal_calls({"gps", "network", "fused"});
  ASSERT_GE(rest.size(), 3u + removal.size());
  EXPECT_EQ(std::vector<std::string>(rest.end() - 3, rest.end()), removal);
  for (size_t i = 0; i + 3 < rest.size(); ++i) {
    static const char* order[] = {"gps", "network", "fused"};
    EXPECT_EQ(rest[i], set_call(order[i % 3], "-33.8688000,151.2093000")) << i;
  }
}

TEST(AndroidWorker, KeepaliveResendsTheLastPositionAfterOneSecond) {
  AndroidWorker w;
  w.start();
  w.worker->set(1.5, -0.25);
  ASSERT_TRUE(w.worker->wait_event("moved"));
  const auto gps = set_call("gps", "1.5000000,-0.2500000");
  ASSERT_TRUE(w.worker->wait_for([&] { return w.count(gps) >= 3; }, 20s));
  w.worker->send_json({{"cmd", "stop"}});
  EXPECT_EQ(w.finish(), (Event{"cleared", ""}));
  // One "moved" for a position however often it is handed over.
  EXPECT_THAT(names(w.worker->events()), ElementsAre("ready", "moved", "cleared"));
  // Each provider gets every hand-over; repeats come at least 1 s after the previous send finished.
  std::vector<long long> gps_times;
  for (const auto& c : w.adb.calls())
    if (c.joined() == gps) gps_times.push_back(c.mono_ns);
  ASSERT_GE(gps_times.size(), 3u);
  for (size_t i = 1; i < gps_times.size(); ++i) EXPECT_GE(gps_times[i] - gps_times[i - 1], 1'000'000'000LL);
  EXPECT_EQ(w.count(set_call("network", "1.5000000,-0.2500000")), gps_times.size());
  EXPECT_EQ(w.count(set_call("fused", "1.5000000,-0.2500000")), gps_times.size());
}

TEST(AndroidWorker, ClearRestoresAndTheWorkerStays) {
  AndroidWorker w;
  w.start();
  w.worker->set(48.8584, 2.2945);
  ASSERT_TRUE(w.worker->wait_event("moved"));
  // Clear lines end with a lone CR: that ends a line too.
  w.worker->send("{\"cmd\": \"clear\"}\r");
  const std::vector<std::string> restore = {LOC + "remove-test-provider gps",
                                            LOC + "remove-test-provider network",
                                            LOC + "remove-test-provider fused",
                                            LOC + "add-test-provider gps",
                                            LOC + "set-test-provider-enabled gps true",
                                            LOC + "add-test-provider network",
                                            LOC + "set-test-provider-enabled network true",
                                            LOC + "add-test-provider fused",
                                            LOC + "set-test-provider-enabled fused true"};
  ASSERT_TRUE(
      w.worker->wait_for([&] { return w.count(LOC + "set-test-provider-enabled fused true") >= 2; }, 20s));
  // After the restore nothing is handed over again until a new position comes.
  std::this_thread::sleep_for(1500ms);
  auto calls = w.adb.joined_calls();
  auto first_removal = std::find(calls.begin(), calls.end(), restore[0]);
  ASSERT_NE(first_removal, calls.end());
  EXPECT_EQ(std::vector<std::string>(first_removal, calls.end()), restore);
  EXPECT_TRUE(w.worker->ended() == false);
  // The same position again is reported as moved: the clear forgot it.
  w.worker->send("{\"cmd\":\"set\",\"lat\":48.8584,\"lon\":2.2945}\r\n");
  ASSERT_TRUE(w.worker->wait_event("moved", 20s, 2));
  w.worker->send_json({{"cmd", "stop"}});
  EXPECT_EQ(w.finish(), (Event{"cleared", ""}));
  EXPECT_THAT(names(w.worker->events()), ElementsAre("ready", "moved", "moved", "cleared"));
}

TEST(AndroidWorker, EndOfInputRemovesTheProvidersAndEnds) {
  AndroidWorker w;
  w.start();
  ASSERT_TRUE(w.worker->wait_event("ready"));
  w.worker->set(1, 2);
  ASSERT_TRUE(w.worker->wait_event("moved"));
  w.worker->close_input();
  EXPECT_EQ(w.finish(), (Event{"cleared", ""}));
  auto calls = w.adb.joined_calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            removal_calls({"gps", "network", "fused"}));
}

TEST(AndroidWorker, LinesAfterStopAreNeverRead) {
  AndroidWorker w;
  w.start();
  ASSERT_TRUE(w.worker->wait_event("ready"));
  w.worker->send("{\"cmd\":\"stop\"}\n{\"cmd\":\"set\",\"lat\":5,\"lon\":6}\n");
  EXPECT_EQ(w.finish(), (Event{"cleared", ""}));
  for (const auto& c : w.adb.joined_calls())
    EXPECT_EQ(c.find("set-test-provider-location"), std::string::npos) << c;
}

TEST(AndroidWorker, UnusableCommandLinesAreSkipped) {
  AndroidWorker w;
  w.start();
  ASSERT_TRUE(w.worker->wait_event("ready"));
  w.worker->send("\n");
  w.worker->send("not json\n");
  w.worker->send("[1, 2]\n");
  w.worker->send("{\"cmd\": \"set\", \"lat\": 1}\n");
  w.worker->send("{\"cmd\": \"set\", \"lat\": \"x\", \"lon\": 2}\n");
  w.worker->send("{\"cmd\": \"dance\"}\n");
  w.worker->send("{\"lat\": 3, \"lon\": 4}\n");
  // Texts holding decimal numbers are accepted.
  w.worker->send("{\"cmd\": \"set\", \"lat\": \"12.25\", \"lon\": \" -7.5 \", \"extra\": true}\r\n");
  ASSERT_TRUE(w.worker->wait_event("moved"));
  w.worker->send("{\"cmd\": \"stop\"}\n");
  EXPECT_EQ(w.finish(), (Event{"cleared", ""}));
  EXPECT_EQ(w.worker->events(),
            (std::vector<Event>{{"ready", ""}, {"moved", "12.250000, -7.500000"}, {"cleared", ""}}));
}

TEST(AndroidWorker, ImpossiblePositionsAndOverlongLinesNeverReachAdb) {
  AndroidWorker w;
  w.start();
  ASSERT_TRUE(w.worker->wait_event("ready"));
  for (const char* bad : {R"("nan")", R"("inf")", R"("-Infinity")", "1e308", "-1e7", "1e400"})
    w.worker->send(std::string(R"({"cmd": "set", "lat": )") + bad + R"(, "lon": 2})" + "\n");
  // A 309-digit number.
  w.worker->send(R"({"cmd": "set", "lat": 1, "lon": 1)" + std::string(308, '0') + "}\n");
  // 10 MB of "[" on one line, then a usable command padded past the line limit: both skipped.
  w.worker->send(std::string(10'000'000, '[') + "\n");
  w.worker->send(R"({"cmd": "set", "lat": 5, "lon": 6, "pad": ")" + std::string(70000, 'x') + "\"}\n");
  w.worker->send(R"({"cmd": "set", "lat": 12.25, "lon": -7.5})"
                 "\n");
  ASSERT_TRUE(w.worker->wait_event("moved"));
  w.worker->send("{\"cmd\": \"stop\"}\n");
  EXPECT_EQ(w.finish(), (Event{"cleared", ""}));
  EXPECT_EQ(w.worker->events(),
            (std::vector<Event>{{"ready", ""}, {"moved", "12.250000, -7.500000"}, {"cleared", ""}}));
  std::vector<std::string> locations;
  for (const auto& c : w.adb.joined_calls())
    if (c.find("set-test-provider-location") != std::string::npos) locations.push_back(c);
  EXPECT_THAT(locations, ElementsAre(set_call("gps", "12.2500000,-7.5000000"),
                                     set_call("network", "12.2500000,-7.5000000"),
                                     set_call("fused", "12.2500000,-7.5000000")));
}

TEST(AndroidWorker, StopBeforeTheSetupEndsStillReportsReadyThenCleared) {
  AndroidWorker w;
  w.adb.script(json::array({{{"match", "getprop"}, {"stdout", "31"}, {"delay", 0.5}}}));
  w.start();
  w.worker->set(1, 1);
  w.worker->send_json({{"cmd", "stop"}});
  EXPECT_EQ(w.finish(), (Event{"cleared", ""}));
  EXPECT_THAT(names(w.worker->events()), ElementsAre("ready", "cleared"));
  auto calls = w.adb.joined_calls();
  auto setup = setup_calls({"gps", "network", "fused"});
  auto removal = removal_calls({"gps", "network", "fused"});
  setup.insert(setup.end(), removal.begin(), removal.end());
  EXPECT_EQ(calls, setup);
}

struct FailureCase {
  std::string name;
  json rules;
  std::string message;  // the error event's message
  size_t calls;         // adb calls made before the end
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class AndroidSetupFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(AndroidSetupFailure, EndsWithOneErrorAndNoReady) {
  AndroidWorker w;
  w.adb.script(GetParam().rules);
  w.start();
  // The setup may have failed and the worker ended before the position is written.
  w.worker->offer(json({{"cmd", "set"}, {"lat", 1}, {"lon", 2}}).dump() + "\n");
  EXPECT_EQ(w.finish(), (Event{"error", GetParam().message}));
  EXPECT_THAT(names(w.worker->events()), ElementsAre("error"));
  EXPECT_EQ(w.adb.joined_calls().size(), GetParam().calls) << testing::PrintToString(w.adb.joined_calls());
}

const json SDK_EXCEPTION = json::array(
    {{{"match", "getprop"}, {"stdout", "java.lang.SecurityException: not allowed\nat line 2\n"}}});

INSTANTIATE_TEST_SUITE_P(
    Rules, AndroidSetupFailure,
    testing::Values(
        FailureCase{"ExceptionInsideAWord", SDK_EXCEPTION,
                    "RuntimeError: java.lang.SecurityException: not allowed", 1},
        FailureCase{"ExitOneWithoutOutput", json::array({{{"match", "getprop"}, {"exit", 1}}}),
                    "RuntimeError: adb command failed", 1},
        FailureCase{"UnknownCommandWithExitZero",
                    json::array({{{"match", "appops"}, {"stdout", "  Error: Unknown command: appops\n"}}}),
                    "RuntimeError: Error: Unknown command: appops", 2},
        FailureCase{"ExitCodeWithErrorText",
                    json::array({{{"match", "getprop"},
                                  {"stderr", "error: device 'SER1' not found\n"},
                                  {"exit", 1}}}),
                    "RuntimeError: error: device 'SER1' not found", 1},
        FailureCase{"Sdk30Refused", json::array({{{"match", "getprop"}, {"stdout", "30\n"}}}),
                    "RuntimeError: This version needs Android 12 or later.", 1},
        FailureCase{"SdkNotANumber", json::array({{{"match", "getprop"}, {"stdout", "12.1"}}}),
                    "ValueError: invalid literal for int() with base 10: '12.1'", 1},
        FailureCase{
            "PermissionRefused",
            json::array({{{"match", "appops"}, {"stdout", "Security exception: denied"}, {"exit", 255}}}),
            "RuntimeError: Security exception: denied", 2},
        FailureCase{"GpsCannotBeAdded",
                    json::array({{{"match", "add-test-provider gps"},
                                  {"stdout", "java.lang.IllegalArgumentException: bad"}}}),
                    "RuntimeError: java.lang.IllegalArgumentException: bad", 3},
        FailureCase{
            "StandardOutputComesBeforeStandardError",
            json::array({{{"match", "appops"},
                          {"pieces",
                           {{{"stderr", "error: closed\n"}}, {{"stdout", "Security exception: denied\n"}}}},
                          {"exit", 1}}}),
            "RuntimeError: Security exception: denied", 2},
        FailureCase{"CrashedAdbIsNoTimeout", json::array({{{"match", "getprop"}, {"signal", 11}}}),
#ifdef _WIN32
                    "OSError: adb ended abnormally (status 0xC0000005).", 1},
#else
                    "OSError: adb ended abnormally (signal 11).", 1},
#endif
        FailureCase{"GpsCannotBeEnabled",
                    json::array({{{"match", "set-test-provider-enabled gps"}, {"exit", 3}}}),
                    "RuntimeError: adb command failed", 4}),
    [](const auto& info) { return info.param.name; });

TEST(AndroidWorker, Sdk31Passes) {
  AndroidWorker w;
  w.adb.script(json::array({{{"match", "getprop"}, {"stdout", "31\r\n"}}}));
  w.start();
  ASSERT_TRUE(w.worker->wait_event("ready"));
  w.worker->close_input();
  EXPECT_EQ(w.finish(), (Event{"cleared", ""}));
}

TEST(AndroidWorker, NetworkAndFusedFailuresAreSkipped) {
  for (const std::string skipped : {"network", "fused"}) {
    SCOPED_TRACE(skipped);
    AndroidWorker w;
    w.adb.script(json::array({{{"match", "add-test-provider " + skipped}, {"stdout", "Exception"}}}));
    w.start();
    w.worker->set(1.5, -0.25);
    ASSERT_TRUE(w.worker->wait_event("moved"));
    w.worker->send_json({{"cmd", "stop"}});
    EXPECT_EQ(w.finish(), (Event{"cleared", ""}));
    std::vector<std::string> kept = skipped == "network" ? std::vector<std::string>{"gps", "fused"}
                                                         : std::vector<std::string>{"gps", "network"};
    auto calls = w.adb.joined_calls();
    for (const auto& c : calls) {
      if (c.find("set-test-provider-location " + skipped) != std::string::npos ||
          c.find("remove-test-provider " + skipped) != std::string::npos)
        ADD_FAILURE() << c;
    }
    EXPECT_EQ(w.count(set_call(kept[0], "1.5000000,-0.2500000")),
              w.count(set_call(kept[1], "1.5000000,-0.2500000")));
    EXPECT_GE(w.count(set_call(kept[0], "1.5000000,-0.2500000")), 1u);
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()), removal_calls(kept));
  }
}

TEST(AndroidWorker, AdbTimeLimitEndsTheRunWithATimeout) {
  AndroidWorker w;
  w.adb.script(json::array({{{"match", "getprop"}, {"delay", 10}, {"stdout", "33"}}}));
  w.start({{"ZELVOR_TEST_ADB_LIMIT", "0.5"}});
  EXPECT_EQ(w.finish(), (Event{"error", "TimeoutError: adb did not answer within 0.5 seconds."}));
  EXPECT_THAT(names(w.worker->events()), ElementsAre("error"));
}

TEST(AndroidWorker, TimeoutWhileAddingNetworkIsNeverSkipped) {
  AndroidWorker w;
  // The limit leaves the calls before it room on a loaded machine (a Wine process can take a second
  // to start).
  w.adb.script(json::array({{{"match", "add-test-provider network"}, {"delay", 30}}}));
  w.start({{"ZELVOR_TEST_ADB_LIMIT", "5"}});
  EXPECT_EQ(w.finish(), (Event{"error", "TimeoutError: adb did not answer within 5 seconds."}));
  EXPECT_EQ(w.adb.joined_calls().size(), 5u);
}

TEST(AndroidWorker, SendLongerThanTenSecondsFailsWithAnEmptyTimeout) {
  AndroidWorker w;
  w.adb.script(json::array({{{"match", "set-test-provider-location gps"}, {"delay", 15}}}));
  w.start();
  w.worker->set(3, 4);
  EXPECT_EQ(w.finish(), (Event{"error", "TimeoutError:"}));
  EXPECT_THAT(names(w.worker->events()), ElementsAre("ready", "error"));
  auto calls = w.adb.joined_calls();
  // The final removal runs although the abandoned call may still be going.
  for (const auto& r : removal_calls({"gps", "network", "fused"}))
    EXPECT_EQ(std::count(calls.begin(), calls.end(), r), 1) << r;
}

// A slow phone: every call of the restore and of the final removal takes `delay` seconds, so the
// restore's nine calls take longer than the pump's 10 s limit on a clear.
class SlowRestore : public testing::TestWithParam<double> {};

TEST_P(SlowRestore, RunsToItsEndAndNothingOfItFollowsTheFinalRemoval) {
  const double delay = GetParam();
  AndroidWorker w;
  // The set-up's three adds and enables answer at once; later ones (the restore's) are slow.
  w.adb.script(json::array({{{"match", "add-test-provider"}, {"times", 3}},
                            {{"match", "set-test-provider-enabled"}, {"times", 3}},
                            {{"match", "add-test-provider"}, {"delay", delay}},
                            {{"match", "set-test-provider-enabled"}, {"delay", delay}},
                            {{"match", "remove-test-provider"}, {"delay", delay}}}));
  w.start();
  w.worker->set(3, 4);
  ASSERT_TRUE(w.worker->wait_event("moved"));
  w.worker->send_json({{"cmd", "clear"}});
  // The stop once the restore is under way: the pump ends after it.
  const std::string first_removal = LOC + "remove-test-provider gps";
  ASSERT_TRUE(WorkerProcess::wait([&] { return w.count(first_removal) >= 1; }, 20s));
  w.worker->send_json({{"cmd", "stop"}});
  EXPECT_EQ(w.finish(), (Event{"cleared", ""}));
  EXPECT_THAT(names(w.worker->events()), ElementsAre("ready", "moved", "cleared"));
  auto calls = w.adb.joined_calls();
  auto from = std::find(calls.begin(), calls.end(), first_removal);
  ASSERT_NE(from, calls.end());
  std::vector<std::string> rest(from, calls.end());
  std::vector<std::string> expected = removal_calls({"gps", "network", "fused"});
  for (const auto& p : {"gps", "network", "fused"}) {
    expected.push_back(LOC + "add-test-provider " + p);
    expected.push_back(LOC + "set-test-provider-enabled " + p + " true");
  }
  for (const auto& r : removal_calls({"gps", "network", "fused"})) expected.push_back(r);
  // The whole restore in order, then the final removal, and nothing after it (keepalive sends stop
  // with the clear: it dropped the position).
  EXPECT_EQ(rest, expected);
}

INSTANTIATE_TEST_SUITE_P(AndroidWorker, SlowRestore, testing::Values(1.2, 2.0));

TEST(AndroidWorker, FailedSendEndsTheRunAfterTheRemoval) {
  AndroidWorker w;
  w.adb.script(
      json::array({{{"match", "set-test-provider-location network"},
                    {"stderr", "error: device 'SER1' not found"},
                    {"exit", 1}},
                   {{"match", "remove-test-provider"}, {"stderr", "error: no devices"}, {"exit", 1}}}));
  w.start();
  w.worker->set(3, 4);
  EXPECT_EQ(w.finish(), (Event{"error", "RuntimeError: error: device 'SER1' not found"}));
  EXPECT_THAT(names(w.worker->events()), ElementsAre("ready", "error"));
  auto calls = w.adb.joined_calls();
  ASSERT_GE(calls.size(), 5u);
  EXPECT_EQ(
      std::vector<std::string>(calls.end() - 5, calls.end()),
      (std::vector<std::string>{set_call("gps", "3.0000000,4.0000000"),
                                set_call("network", "3.0000000,4.0000000"), LOC + "remove-test-provider gps",
                                LOC + "remove-test-provider network", LOC + "remove-test-provider fused"}));
}

TEST(AndroidWorker, RemovalTimeoutBecomesTheFailure) {
  AndroidWorker w;
  w.adb.script(json::array({{{"match", "remove-test-provider network"}, {"delay", 30}}}));
  w.start({{"ZELVOR_TEST_ADB_LIMIT", "5"}});
  ASSERT_TRUE(w.worker->wait_event("ready"));
  w.worker->send_json({{"cmd", "stop"}});
  EXPECT_EQ(w.finish(), (Event{"error", "TimeoutError: adb did not answer within 5 seconds."}));
  auto calls = w.adb.joined_calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), LOC + "remove-test-provider network");
}

TEST(AndroidWorker, AdbIsFoundOnThePathWhenZelvorAdbIsEmpty) {
  AndroidWorker w;
  std::string path = std::string(ZELVOR_FAKES_DIR) + zelvor::testing::PATH_SEPARATOR + std::getenv("PATH");
  w.start({{"ZELVOR_ADB", ""}, {"PATH", path}});
  ASSERT_TRUE(w.worker->wait_event("ready"));
  w.worker->close_input();
  EXPECT_EQ(w.finish(), (Event{"cleared", ""}));
  EXPECT_EQ(w.adb.joined_calls().front(), PREFIX + "getprop ro.build.version.sdk");
}

TEST(AndroidWorker, NoAdbAtAll) {
  auto empty_dir = std::filesystem::temp_directory_path() / ("zelvor-no-adb-" + std::to_string(getpid()));
  std::filesystem::create_directories(empty_dir);
  for (const auto& env :
       {std::map<std::string, std::string>{{"ZELVOR_ADB", ""}, {"PATH", empty_dir.string()}},
        std::map<std::string, std::string>{{"PATH", empty_dir.string()}}}) {
    WorkerProcess worker(
        {"android", "SER1", "usb"}, env,
        env.count("ZELVOR_ADB") ? std::vector<std::string>{} : std::vector<std::string>{"ZELVOR_ADB"});
    EXPECT_EQ(worker.wait_exit(), 0);
    EXPECT_EQ(
        worker.events(),
        (std::vector<Event>{
            {"error", "RuntimeError: Android support is not ready yet. Wait a minute and try again."}}));
  }
  std::filesystem::remove_all(empty_dir);
}

TEST(AndroidWorker, AdbThatCannotStartIsNotARuntimeError) {
  WorkerProcess worker({"android", "SER1", "usb"}, {{"ZELVOR_ADB", "/nonexistent/zelvor/adb"}});
  EXPECT_EQ(worker.wait_exit(), 0);
  auto events = worker.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "error");
  EXPECT_THAT(events[0].message, testing::StartsWith("FileNotFoundError: "));
}

}  // namespace
