// The window application with the page pieces, in this process: real server on loopback, real store and
// engine and link table, real running.json in a temporary home, a recording stand-in browser where the
// program looks for one (chromium on PATH; on Windows Edge below LocalAppData).
// Background work of parts not in the build yet is stood in for by the test.
#include <gtest/gtest.h>

#include "tests/fakes/lib/fake_adb.h"
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/settings.h"
#include "app/instance.h"
#include "app/page_wiring.h"
#include "app/window_app.h"
#include "app/windows_setup/windows_setup.h"
#include "core/geo_request.h"
#include "tests/fakes/lib/files.h"
#include "tests/fakes/lib/raw_http.h"
#include "tests/fakes/lib/record_args.h"
#include "tests/fakes/lib/os.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace zelvor::testing;

namespace {

// The program's own pieces with stand-ins for the log, the output, the console interrupt and the background
// work of other parts (the Android tool download among them, which must never run here).
class TestParts : public zelvor::ProgramParts {
 public:
  TestParts(const zelvor::ProcessSettings& settings, zelvor::GeoService* geo,
            std::function<void(const std::string&)> say, std::function<bool()> interrupted, bool real_loops,
            std::chrono::milliseconds after_check)
      : zelvor::ProgramParts(settings, geo),
        say_(std::move(say)),
        interrupted_(std::move(interrupted)),
        real_loops_(real_loops),
        after_check_(after_check) {}
  void start_log(bool) override {}
  // The look for a running instance, then a pause: a start that overlaps it would see no instance either,
  // unless the start lock makes it wait.
  std::optional<std::string> running_elsewhere() override {
    auto found = zelvor::ProgramParts::running_elsewhere();
    std::this_thread::sleep_for(after_check_);
    return found;
  }
  std::vector<zelvor::BackgroundThread> background() override {
    auto threads = zelvor::ProgramParts::background();
    if (!real_loops_)
      for (auto& t : threads) t.body = [](const zelvor::platform::StopSignal&) {};
    return threads;
  }
  void say(const std::string& line) override { say_(line); }
  bool interrupted() override { return interrupted_(); }
  std::chrono::milliseconds wait_step() override { return std::chrono::milliseconds(50); }

 private:
  std::function<void(const std::string&)> say_;
  std::function<bool()> interrupted_;
  bool real_loops_;
  std::chrono::milliseconds after_check_;
};

// One window application run on a thread of its own, with its output lines collected.
class AppRun {
 public:
  explicit AppRun(const zelvor::ProcessSettings& settings, zelvor::GeoService* geo = nullptr,
                  bool real_loops = false, std::chrono::milliseconds after_check = {})
      : settings_(settings),
        parts_(
            settings, geo,
            [this](const std::string& line) {
              std::lock_guard g(m_);
              lines_.push_back(line);
              cv_.notify_all();
            },
            [this] { return stop_.load(); }, real_loops, after_check) {
    thread_ = std::thread([this] {
      try {
        code_ = zelvor::run_window_app(parts_, settings_);
      } catch (const std::exception& e) {
        error_ = e.what();
      }
      std::lock_guard g(m_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~AppRun() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The first line that starts with `prefix`, waiting at most 30 s.
  std::string line_starting(const std::string& prefix) {
    std::unique_lock g(m_);
    std::string found;
    cv_.wait_for(g, std::chrono::seconds(30), [&] {
      for (const auto& l : lines_)
        if (l.rfind(prefix, 0) == 0) {
          found = l;
          return true;
        }
      return ended_;
    });
    return found;
  }
  bool wait_end(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock g(m_);
    return cv_.wait_for(g, limit, [&] { return ended_; });
  }
  void interrupt() { stop_ = true; }
  std::vector<std::string> lines() {
    std::lock_guard g(m_);
    return lines_;
  }
  int code() const { return code_; }
  std::string error() const { return error_; }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  std::atomic<bool> stop_{false};
  zelvor::ProcessSettings settings_;
  TestParts parts_;  // after the members its functions use
  int code_ = -1;
  std::string error_;
  std::thread thread_;
};

class WindowPage : public ::testing::Test {
 protected:
  void SetUp() override {
    root = make_temp_folder("zelvor-window");
    fs::create_directories(root / "home");
    fs::create_directories(root / "here");
    std::ofstream(root / "here" / "ui.html") << "<p>__TOKEN__ __THEME__ __GUIDE__</p>";
    // The only browser the program can find records its command line instead of opening a window.
#ifdef _WIN32
    // Windows looks for Edge and Chrome below three folders; only the per-user one holds a browser.
    fs::path edge = root / "local" / "Microsoft" / "Edge" / "Application";
    fs::create_directories(edge);
    fs::create_directories(root / "none");
    browser = edge / "msedge.exe";
    fs::copy_file(fake_program("record_args"), browser);
    set_env("LocalAppData", (root / "local").string());
    set_env("ProgramFiles", (root / "none").string());
    set_env("ProgramFiles(x86)", (root / "none").string());
    set_env("USERPROFILE", (root / "home").string());
#else
    fs::create_directories(root / "bin");
    browser = root / "bin" / "chromium";
    fs::copy_file(fake_program("record_args"), browser);
#endif
    record = root / "browser.txt";
    set_env("PATH", (root / "bin").string());
    set_env("ZELVOR_RECORD_FILE", record.string());
    set_env("HOME", (root / "home").string());
    data = root / "home" / ".brimsel";
  }

  // A process's settings in this test's home; each has a token of its own.
  zelvor::ProcessSettings settings(bool no_window) {
    std::vector<std::string> args{"zelvor"};
    if (no_window) args.push_back("--no-window");
    return zelvor::process_setup(args, {.compiled = false, .here = root / "here"});
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // The lines the stand-in browser recorded, each a JSON array of its arguments.
  std::vector<json> browser_calls() { return recorded_runs(record); }
  std::vector<json> wait_browser_calls(std::size_t n) {
    return wait_recorded_runs(record, n, std::chrono::seconds(30));
  }

  fs::path root, record, data, browser;
};

TEST_F(WindowPage, NoWindowRunServesThePageAndActionsUntilQuit) {
  const auto s = settings(true);
  AppRun run(s);
  std::string url = run.line_starting("http://127.0.0.1:");
  ASSERT_FALSE(url.empty()) << run.error();
  EXPECT_EQ(url, zelvor::page_address(page_port(url), s.token));
  auto lines = run.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "Zelvor 2.2 is running.");
  EXPECT_FALSE(fs::exists(data / "running.json"));
  EXPECT_TRUE(browser_calls().empty());  // no window with "--no-window"

  std::uint16_t port = page_port(url);
  const std::string& key = s.token;
  auto page = raw_request(port, get_request("/?k=" + key, port));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<p>" + key + " day new</p>");

  auto state = raw_request(port, post_request("/state", port, key, ""));
  ASSERT_EQ(state.status, 200) << state.body;
  auto reply = nlohmann::ordered_json::parse(state.body);
  std::vector<std::string> keys;
  for (auto it = reply.begin(); it != reply.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"links", "move", "favorites", "history", "schedule", "auto"}));
  EXPECT_EQ(reply["move"]["mode"], "idle");
  EXPECT_EQ(reply["auto"].dump(), R"({"text":"","stamp":0})");

  // Saved data reaches data.json and the page.
  EXPECT_EQ(raw_request(port, post_request("/theme", port, key, R"({"theme":"night"})")).status, 200);
  EXPECT_EQ(raw_request(port, post_request("/guide_seen", port, key, "")).status, 200);
  EXPECT_EQ(raw_request(port, get_request("/?k=" + key, port)).body, "<p>" + key + " night seen</p>");
  auto fav = raw_request(
      port, post_request("/favorite_add", port, key, R"({"name":"Caf\u00e9","point":["48.5",2]})"));
  EXPECT_EQ(fav.status, 200);
  EXPECT_EQ(fav.body, "{}");
  auto saved = json::parse(read_file(data / "data.json"));
  EXPECT_EQ(saved["theme"], "night");
  EXPECT_EQ(saved["favorites"][0]["name"], "Caf\xc3\xa9");
  EXPECT_EQ(saved["favorites"][0]["point"], json::parse("[48.5, 2.0]"));
  state = raw_request(port, post_request("/state/", port, key, ""));
  EXPECT_NE(state.body.find(R"("name": "Caf\u00e9")"), std::string::npos) << state.body;

  // Failure sentences.
  auto plan = raw_request(port, post_request("/plan", port, key, R"({"points":[[1,2]]})"));
  EXPECT_EQ(plan.body, R"({"error": "Add at least two points."})");
  plan = raw_request(port, post_request("/plan", port, key, R"({"points":[[0,0],[0,1]]})"));
  EXPECT_EQ(plan.status, 200);
  EXPECT_NE(plan.body.find(R"("metres": 111194.92)"), std::string::npos) << plan.body;
  auto exp = raw_request(port, post_request("/export", port, key, R"({"path":[[1,2],[3,4]],"kind":"kml"})"));
  EXPECT_NE(exp.body.find("kml"), std::string::npos);
  EXPECT_EQ(raw_request(port, post_request("/export", port, key, R"({"path":[[1,2]]})")).body,
            R"({"error": "'kind'"})");
  auto imp = raw_request(
      port, post_request("/import", port, key, R"({"text":"<gpx><wpt lat=\"1\" lon=\"2\"/></gpx>"})"));
  EXPECT_EQ(imp.body, R"({"points": [[1.0, 2.0]]})");
  EXPECT_EQ(raw_request(port, post_request("/search", port, key, R"({"text":" 48.85, 2.35 "})")).status, 200);
  EXPECT_EQ(raw_request(port, post_request("/nothing", port, key, "")).body,
            R"({"error": "Unknown action."})");
  EXPECT_EQ(raw_request(port, post_request("/pause", port, key, "")).status, 200);
  EXPECT_EQ(raw_request(port, post_request("/stop", port, key, "")).status, 200);
  EXPECT_EQ(raw_request(port, post_request("/teleport", port, key, R"({"point":[1,2]})")).body,
            R"({"error": "Connect a phone first."})");
#ifndef _WIN32
  {
    // The PC actions are in: on Linux the Windows repairs say that they are for Windows.
    auto fix = raw_request(port, post_request("/network_fix", port, key, ""));
    EXPECT_EQ(fix.status, 200);
    EXPECT_EQ(nlohmann::json::parse(fix.body)["message"], zelvor::windows_setup::NETWORK_FOR_WINDOWS);
    auto install = raw_request(port, post_request("/driver_install", port, key, ""));
    EXPECT_EQ(nlohmann::json::parse(install.body)["message"], zelvor::windows_setup::DRIVER_FOR_WINDOWS);
    EXPECT_EQ(raw_request(port, post_request("/network", port, key, "")).body, R"({"public": []})");
  }
#endif
  {
    // The scan lists the phones of a fake adb found on the program search path; no Apple service here.
    zelvor::fakes::FakeAdb adb;
    adb.devices("SER1 device model:Pixel_7;10.0.0.7:5555 offline");
    for (const auto& [k, v] : adb.env()) set_env(k, v);
    std::string path = fs::path(ZELVOR_FAKES_DIR).make_preferred().string() + PATH_SEPARATOR +
                       (std::getenv("PATH") ? std::getenv("PATH") : "");
    set_env("PATH", path);
    set_env("USBMUXD_SOCKET_ADDRESS", "UNIX:/nonexistent/zelvor-usbmuxd");
    auto scan = raw_request(port, post_request("/scan", port, key, ""));
    EXPECT_EQ(scan.status, 200) << scan.body;
    auto devices = nlohmann::json::parse(scan.body)["devices"];
    ASSERT_EQ(devices.size(), 2u) << scan.body;
    EXPECT_EQ(devices[0]["key"], "android|SER1|usb");
    EXPECT_EQ(devices[0]["name"], "Pixel_7");
    EXPECT_EQ(devices[1]["key"], "android|10.0.0.7:5555|wifi");
    EXPECT_EQ(devices[1]["online"], false);
  }

  // quit: the reset sentence, then the server stops and the run ends with 0.
  auto quit = raw_request(port, post_request("/quit", port, key, ""));
  EXPECT_EQ(
      quit.body,
      R"({"message": "No phone is connected, so nothing was changed. Connect the phone, then press Restore."})");
  ASSERT_TRUE(run.wait_end());
  EXPECT_EQ(run.code(), 0) << run.error();
  EXPECT_FALSE(raw_request(port, post_request("/state", port, key, ""), std::chrono::seconds(5)).answered);
}

TEST_F(WindowPage, PlanWithRoadsSendsTheRoutingProfileAsGiven) {
  // The web service's stand-in records each request.
  struct Service : zelvor::GeoService {
    std::mutex m;
    std::vector<nlohmann::ordered_json> asked;
    std::optional<nlohmann::ordered_json> ask(const nlohmann::ordered_json& body) override {
      std::lock_guard g(m);
      asked.push_back(body);
      return nlohmann::ordered_json::parse(R"({"ok": true, "path": [[0, 0], [0, 0.5], [0, 1]]})");
    }
  } service;
  std::mutex& m = service.m;
  std::vector<nlohmann::ordered_json>& asked = service.asked;
  const auto s = settings(true);
  AppRun run(s, &service);
  std::string url = run.line_starting("http://127.0.0.1:");
  ASSERT_FALSE(url.empty()) << run.error();
  std::uint16_t port = page_port(url);
  for (const char* profile : {"2", "\"foot\"", "[\"car\", 1]"}) {
    auto plan = raw_request(
        port, post_request(
                  "/plan", port, s.token,
                  std::string(R"({"points": [[0, 0], [0, 1]], "roads": true, "profile": )") + profile + "}"));
    EXPECT_EQ(plan.status, 200) << plan.body;
    EXPECT_NE(plan.body.find(R"("path": [[0.0, 0.0], [0.0, 0.5], [0.0, 1.0]])"), std::string::npos)
        << plan.body;
    std::lock_guard g(m);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back()["kind"], "route");
    EXPECT_EQ(asked.back()["mode"].dump(), nlohmann::ordered_json::parse(profile).dump()) << profile;
  }
  run.interrupt();
  EXPECT_TRUE(run.wait_end());
}

TEST_F(WindowPage, WindowedRunRecordsItselfAndASecondStartHandsOver) {
  const auto s = settings(false);
  AppRun first(s);
  auto calls = wait_browser_calls(1);
  ASSERT_EQ(calls.size(), 1u) << first.error();
  std::string app = calls[0][1];
  ASSERT_EQ(app.rfind("--app=http://127.0.0.1:", 0), 0u) << app;
  std::string url = app.substr(6);
  std::uint16_t port = page_port(url);
  EXPECT_EQ(calls[0][0], browser.string());
  EXPECT_EQ(calls[0].size(), 7u);
  EXPECT_EQ(calls[0][3], "--user-data-dir=" + (data / "window").string());
  EXPECT_TRUE(fs::is_directory(data / "window"));
  // running.json: one line, owner-only, this instance's port and token.
  EXPECT_EQ(read_file(data / "running.json"),
            R"({"port":)" + std::to_string(port) + R"(,"token":")" + s.token + R"("})");
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat((data / "running.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif  // Windows has no such modes: the folder in the user's profile is private through its inherited ACL.

  // A second start finds the first, opens a window on its page and ends at once without a server.
  {
    AppRun second(settings(false));
    ASSERT_TRUE(second.wait_end());
    EXPECT_EQ(second.code(), 0) << second.error();
    EXPECT_TRUE(second.lines().empty());  // no banner
  }
  calls = wait_browser_calls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1][1], "--app=" + url);

  first.interrupt();
  ASSERT_TRUE(first.wait_end());
  EXPECT_EQ(first.code(), 0);
  EXPECT_FALSE(fs::exists(data / "running.json"));
}

// Two starts at the same moment: one instance runs and is recorded; the other opens a window on its page and
// ends without a server of its own.
TEST_F(WindowPage, TwoStartsAtOnceGiveOneInstanceAndTheOtherHandsOver) {
  const auto sa = settings(false), sb = settings(false);
  // Each start pauses after its look for a running instance, so that the two looks overlap but for the lock.
  AppRun a(sa, nullptr, false, std::chrono::milliseconds(300)),
      b(sb, nullptr, false, std::chrono::milliseconds(300));
  auto calls = wait_browser_calls(2);
  ASSERT_EQ(calls.size(), 2u) << a.error() << b.error();
  EXPECT_EQ(calls[0][1], calls[1][1]) << "both windows show the one instance's page";
  AppRun* ended = nullptr;
  AppRun* running = nullptr;
  for (int i = 0; i < 600 && !ended; ++i) {
    if (a.wait_end(std::chrono::seconds(0)))
      ended = &a, running = &b;
    else if (b.wait_end(std::chrono::seconds(0)))
      ended = &b, running = &a;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(ended) << "neither start handed over";
  EXPECT_EQ(ended->code(), 0) << ended->error();
  EXPECT_TRUE(ended->lines().empty()) << "the start that hands over runs no server";
  EXPECT_FALSE(running->wait_end(std::chrono::seconds(0))) << "two instances, or none";
  EXPECT_EQ(running->line_starting("Zelvor "), "Zelvor 2.2 is running.");
  const std::string& token = running == &a ? sa.token : sb.token;
  std::string url = std::string(calls[0][1]).substr(6);
  EXPECT_EQ(url, zelvor::page_address(page_port(url), token));
  auto record = json::parse(read_file(data / "running.json"));
  EXPECT_EQ(record["token"], token);
  running->interrupt();
  ASSERT_TRUE(running->wait_end());
  EXPECT_EQ(running->code(), 0);
}

TEST_F(WindowPage, StaleRecordDoesNotStopAStartAndForeignRecordSurvivesANoWindowRun) {
  // A record left by an instance that is gone.
  zelvor::write_running(data, 1, "gone");
  {
    const auto s = settings(false);
    AppRun run(s);
    auto calls = wait_browser_calls(1);
    ASSERT_EQ(calls.size(), 1u) << run.error();
    auto j = json::parse(read_file(data / "running.json"));
    EXPECT_EQ(j["token"], s.token);
    run.interrupt();
    ASSERT_TRUE(run.wait_end());
  }
  // A "--no-window" run leaves another instance's record alone at its end.
  zelvor::write_running(data, 2, "someone-else");
  AppRun quiet(settings(true));
  ASSERT_FALSE(quiet.line_starting("http://").empty());
  quiet.interrupt();
  ASSERT_TRUE(quiet.wait_end());
  EXPECT_EQ(quiet.code(), 0);
  EXPECT_EQ(read_file(data / "running.json"), R"({"port":2,"token":"someone-else"})");
}

// The program's own background loops (the download pointed at a closed port on loopback, no Apple service,
// no adb on the search path) all end at the stop.
TEST_F(WindowPage, TheProgramsOwnLoopsEndWhenTheRunStops) {
  set_env("ZELVOR_ADB_URL", "https://127.0.0.1:9/platform-tools.zip");
  set_env("USBMUXD_SOCKET_ADDRESS", "UNIX:/nonexistent/zelvor-usbmuxd");
  AppRun run(settings(true), nullptr, true);
  ASSERT_FALSE(run.line_starting("http://127.0.0.1:").empty()) << run.error();
  run.interrupt();
  ASSERT_TRUE(run.wait_end());
  EXPECT_EQ(run.code(), 0) << run.error();
  for (const auto& line : run.lines()) EXPECT_EQ(line.find(" stopped"), std::string::npos) << line;
  unset_env("ZELVOR_ADB_URL");
  unset_env("USBMUXD_SOCKET_ADDRESS");
}

}  // namespace
