// The real zelvor program on loopback: "--no-window" runs and windowed runs with HOME in a temporary
// folder and a recording stand-in browser as the only browser on PATH.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/paths.h"
#include "platform/process.h"
#include "tests/fakes/lib/fake_adb.h"
#include "tests/fakes/lib/files.h"
#include "tests/fakes/lib/raw_http.h"
#include "tests/fakes/lib/record_args.h"
#include "tests/fakes/lib/os.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace zelvor::testing;

namespace {

// One zelvor process with its output lines collected on a reader thread.
class Zelvor {
 public:
  // `home`: the user's home folder; empty: "home" in `root`. `launcher`: a program (with its arguments) that
  // starts zelvor, for example to set its limits.
  Zelvor(const fs::path& root, std::vector<std::string> args,
         const std::map<std::string, std::string>& env = {}, fs::path home = {},
         const std::vector<std::string>& launcher = {})
      : log_((home.empty() ? root / "home" : home) / ".brimsel" / "zelvor.log") {
    if (home.empty()) home = root / "home";
    zelvor::platform::ChildOptions o;
    o.argv = launcher;
    o.argv.push_back(ZELVOR_EXE);
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env["HOME"] = zelvor::platform::path_to_utf8(home);
    o.env["USERPROFILE"] = zelvor::platform::path_to_utf8(home);
    o.env["PATH"] = (root / "bin").string() + zelvor::testing::PATH_SEPARATOR + ZELVOR_FAKES_DIR;
    o.env["ZELVOR_RECORD_FILE"] = (root / "browser.txt").string();
    // On Windows the browser is looked for below these folders: only the per-user one holds one, the
    // recording stand-in.
    o.env["LocalAppData"] = (root / "local").string();
    o.env["ProgramFiles"] = (root / "none").string();
    o.env["ProgramFiles(x86)"] = (root / "none").string();
    // Never the real download or web service: a closed port on loopback.
    o.env["ZELVOR_ADB_URL"] = "https://127.0.0.1:9/platform-tools.zip";
    o.env["ZELVOR_SERVICE_URL"] = "https://127.0.0.1:9";
    for (const auto& [k, v] : env) o.env[k] = v;
    o.pipe_stdout = true;
    o.merge_stderr = true;
    child_ = zelvor::platform::Child::start(o);
    reader_ = std::thread([this] {
      while (auto line = child_->read_line()) {
        std::lock_guard g(m_);
        lines_.push_back(*line);
      }
      std::lock_guard g(m_);
      closed_ = true;
      closed_cv_.notify_all();
    });
  }
  ~Zelvor() {
    if (!code_) {
      child_->kill();
      child_->wait_for(std::chrono::seconds(30));
    }
    if (reader_.joinable()) reader_.join();
  }
  // The first line holding `text` in the output or in the log file (the installed program writes its
  // lines there), or the empty text when the program ends or 60 s pass first.
  std::string line_with(const std::string& text) {
    for (int i = 0; i < 1200; ++i) {
      bool closed;
      {
        std::lock_guard g(m_);
        closed = closed_;
      }
      // The installed program moves its output to the log file, which closes the pipe before the banner is
      // written there: only a program that has ended has nothing more to say. Looked at before the output
      // is read, so its last lines are read too.
      bool ended = closed && !child_->running();
      std::string all = output();
      std::istringstream in(all);
      for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();  // the log file's line ends on Windows
        if (l.find(text) != std::string::npos) return l;
      }
      if (ended) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
  }
  std::optional<int> wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    code_ = child_->wait_for(limit);
    return code_;
  }
  bool running() { return child_->running(); }
  long pid() const { return child_->pid(); }
#ifndef _WIN32
  void interrupt(int sig = SIGINT) { ::kill(static_cast<pid_t>(child_->pid()), sig); }
#endif
  // What the program printed on its standard output and error (not its log file), once it has closed them.
  std::string printed() {
    std::unique_lock g(m_);
    closed_cv_.wait_for(g, std::chrono::seconds(60), [&] { return closed_; });
    std::string all;
    for (std::string l : lines_) {
      if (!l.empty() && l.back() == '\r') l.pop_back();  // Windows' line ends
      all += l + "\n";
    }
    return all;
  }
  // What the program wrote: its output, then its log file.
  std::string output() {
    std::string all;
    {
      std::lock_guard g(m_);
      for (const auto& l : lines_) all += l + "\n";
    }
    std::ifstream log(log_, std::ios::binary);
    std::stringstream ss;
    ss << log.rdbuf();
    return all + ss.str();
  }

 private:
  std::unique_ptr<zelvor::platform::Child> child_;
  std::thread reader_;
  std::mutex m_;
  std::vector<std::string> lines_;
  bool closed_ = false;
  std::condition_variable closed_cv_;
  std::optional<int> code_;
  fs::path log_;
};

class ZelvorHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("zelvor-http-bb-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "home");
    fs::create_directories(root / "bin");
    fs::copy_file(zelvor::testing::fake_program("record_args"),
                  root / "bin" / (std::string("chromium") + zelvor::testing::EXE_SUFFIX));
    fs::create_directories(root / "local" / "Microsoft" / "Edge" / "Application");
    fs::create_directories(root / "none");
    fs::copy_file(zelvor::testing::fake_program("record_args"),
                  root / "local" / "Microsoft" / "Edge" / "Application" / "msedge.exe");
    data = root / "home" / ".brimsel";
  }
  void TearDown() override { fs::remove_all(root); }

  // Starts `zelvor args...` and waits for its banner.
  std::unique_ptr<Zelvor> start(std::vector<std::string> args) {
    auto z = std::make_unique<Zelvor>(root, args, env, home, launcher);
    std::string banner = z->line_with("is running.");
    if (banner.empty()) {
      ADD_FAILURE() << "no banner: " << z->output();
      return nullptr;
    }
    EXPECT_EQ(banner, "Zelvor 2.2 is running.");
    return z;
  }
  // Starts `zelvor --no-window`, waits for its page address and gives the port and key from it.
  std::unique_ptr<Zelvor> start_page(std::uint16_t& port, std::string& key) {
    std::string url;
    auto z = start({"--no-window"});
    if (!z) return nullptr;
    url = z->line_with("http://127.0.0.1:");
    if (url.empty()) {
      ADD_FAILURE() << "no page address: " << z->output();
      return nullptr;
    }
    port = page_port(url);
    key = page_key(url);
    return z;
  }
  std::vector<json> browser_calls() { return recorded_runs(root / "browser.txt"); }
  std::vector<json> wait_browser_calls(std::size_t n) {
    return wait_recorded_runs(root / "browser.txt", n, std::chrono::seconds(60));
  }

  fs::path root, data;
  fs::path home;                           // the program's home folder; empty: "home" in `root`
  std::map<std::string, std::string> env;  // more environment for the program
  std::vector<std::string> launcher;       // what starts the program, if not started directly
};

TEST_F(ZelvorHttp, StartsAndSaysItRuns) {
  Zelvor z(root, {"--no-window"});
  EXPECT_EQ(z.line_with("is running."), "Zelvor 2.2 is running.") << z.output();
}

TEST_F(ZelvorHttp, NoWindowRunRefusesWhatIsNotThePageProtocol) {
  std::uint16_t port = 0;
  std::string key;
  auto z = start_page(port, key);
  ASSERT_TRUE(z);
  ASSERT_EQ(key.size(), 32u);
  EXPECT_FALSE(fs::exists(data / "running.json"));
  EXPECT_TRUE(browser_calls().empty());

  auto page = raw_request(port, get_request("/?k=" + key, port));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(key), std::string::npos);
  EXPECT_EQ(page.body.find("__TOKEN__"), std::string::npos);
  EXPECT_EQ(page.body.find("__THEME__"), std::string::npos);
  EXPECT_EQ(page.body.find("__GUIDE__"), std::string::npos);
  EXPECT_EQ(page.body.find("__PLATFORM__"), std::string::npos);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");

  std::string host = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"GET /?k=" + key + " HTTP/1.0\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n", 403},
      {get_request("/", port), 403},
      {get_request("/favicon.ico", port), 403},
      {get_request("/?k=" + key + "&x=1", port), 403},
      {get_request("//?k=" + key, port), 200},
      {post_request("/state", port, "", ""), 403},
      {post_request("/state", port, key.substr(0, 31) + (key[31] == 'a' ? "b" : "a"), ""), 403},
      {"POST /state HTTP/1.0\r\nHost: " + host + "\r\nX-Key: " + key + "\r\nContent-Length: abc\r\n\r\n",
       400},
      {"POST /state HTTP/1.0\r\nHost: " + host + "\r\nX-Key: " + key + "\r\nContent-Length: \r\n\r\n", 400},
      {post_request("/state?x=1", port, key, ""), 400},
      {post_request("/theme", port, key, "[1]"), 400},
      {post_request("/state/", port, key, ""), 200},
      {post_request("//state", port, key, ""), 200},
      {"PUT /state HTTP/1.0\r\nHost: " + host + "\r\nX-Key: " + key + "\r\n\r\n", 501},
      {"HEAD /?k=" + key + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n", 501},
  };
  for (const auto& c : cases) {
    auto r = raw_request(port, c.request);
    EXPECT_EQ(r.status, c.status) << c.request.substr(0, 60);
    if (c.status == 403) {
      EXPECT_EQ(r.body, R"({"error": "Forbidden"})");
    }
  }
  EXPECT_EQ(raw_request(port, post_request("/state?x=1", port, key, "")).body,
            R"({"error": "Unknown action."})");
  // No request, refused or not, wrote anything to the output.
  std::string before = z->output();

  auto quit = raw_request(port, post_request("/quit", port, key, ""));
  EXPECT_EQ(quit.status, 200);
  EXPECT_NE(quit.body.find("\"message\""), std::string::npos);
  EXPECT_EQ(z->wait(), 0);
  std::string after = z->output();
  ASSERT_GE(after.size(), before.size());
  EXPECT_EQ(after.substr(0, before.size()), before);
  EXPECT_EQ(after.find("GET"), std::string::npos);
  EXPECT_EQ(after.find("POST"), std::string::npos);
}

TEST_F(ZelvorHttp, DeeplyNestedJsonIsRefusedAndTheProgramGoesOn) {
  // A valid data.json nested 200,000 levels deep: it used to load, and the first save ran out of stack.
  const std::string deep_file = R"({"zoom": )" + std::string(200000, '[') + std::string(200000, ']') + "}";
  fs::create_directories(data);
  std::ofstream(data / "data.json", std::ios::binary) << deep_file;
  std::uint16_t port = 0;
  std::string key;
  auto z = start_page(port, key);
  ASSERT_TRUE(z);

  // ~48,000 levels of arrays in a favourite's name (a 97 KB request): refused with a sentence.
  std::string name = std::string(48000, '[') + std::string(48000, ']');
  auto fav = raw_request(
      port, post_request("/favorite_add", port, key, R"({"name": )" + name + R"(, "point": [1, 2]})"));
  EXPECT_EQ(fav.status, 400);
  EXPECT_EQ(fav.body, R"({"error": "The JSON text nests deeper than 64 levels."})");
  auto state = raw_request(port, post_request("/state", port, key, ""));
  ASSERT_EQ(state.status, 200) << state.body;
  EXPECT_EQ(json::parse(state.body)["favorites"], json::array());

  // The first save keeps the deep file aside and writes the data.
  EXPECT_EQ(raw_request(port, post_request("/theme", port, key, R"({"theme": "night"})")).status, 200);
  EXPECT_EQ(read_file(data / "data.json.bad"), deep_file);
  EXPECT_EQ(json::parse(read_file(data / "data.json"))["theme"], "night");
  EXPECT_NE(z->line_with("it was kept as data.json.bad."), "") << z->output();

  EXPECT_EQ(raw_request(port, post_request("/quit", port, key, "")).status, 200);
  EXPECT_EQ(z->wait(), 0);
}

TEST_F(ZelvorHttp, SecondStartHandsOverAndStaleRecordIsIgnored) {
#ifdef _WIN32
  GTEST_SKIP()
      << "Ends the first program with SIGINT, which Windows has no way to send to a windowless child.";
#else
  // A record left by an instance that is gone does not stop a start.
  fs::create_directories(data);
  std::ofstream(data / "running.json") << R"({"port": 1, "token": "gone"})";
  std::string url;
  auto first = start({});
  ASSERT_TRUE(first);
  auto calls = wait_browser_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  std::string app = calls[0][1];
  ASSERT_EQ(app.rfind("--app=http://127.0.0.1:", 0), 0u);
  url = app.substr(6);
  auto record = json::parse(read_file(data / "running.json"));
  EXPECT_EQ(record["port"], page_port(url));
  EXPECT_EQ(record["token"], page_key(url));

  Zelvor second(root, {});
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(second.printed(), "");
  // The running instance's log is left alone: not moved aside, not written.
  EXPECT_FALSE(fs::exists(data / "zelvor.old.log"));
  std::string log = read_file(data / "zelvor.log");
  EXPECT_NE(log.find("is running."), std::string::npos) << log;
  EXPECT_EQ(log.find("is running."), log.rfind("is running.")) << log;
  calls = wait_browser_calls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1][1], "--app=" + url);

  first->interrupt();
  EXPECT_EQ(first->wait(), 0);
  EXPECT_FALSE(fs::exists(data / "running.json"));
#endif
}

// A logout, a service manager or `kill` ends the program as Ctrl+C does: the phones are restored (the
// restore's sentence is printed), running.json goes, and the exit code is 0.
TEST_F(ZelvorHttp, TermAndHangUpRunTheStopSequenceAsCtrlCDoes) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX signals; the Windows console events take the same path but cannot be sent to a "
                  "windowless child.";
#else
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    std::string url;
    auto z = start({});
    ASSERT_TRUE(z);
    ASSERT_FALSE(wait_browser_calls(1).empty());
    ASSERT_TRUE(fs::exists(data / "running.json"));
    z->interrupt(sig);
    EXPECT_EQ(z->wait(), 0) << z->output();
    EXPECT_NE(z->line_with("No phone is connected, so nothing was changed."), "") << z->output();
    EXPECT_FALSE(fs::exists(data / "running.json"));
    fs::remove(root / "browser.txt");
  }
#endif
}

// A local program that opens connections without end and never completes a request: the page's state
// poll keeps working, and each stalled connection is closed after the request deadline.
TEST_F(ZelvorHttp, FiveHundredStalledConnectionsLeaveThePageWorking) {
  env["ZELVOR_TEST_REQUEST_DEADLINE_MS"] = "3000";
  std::uint16_t port = 0;
  std::string key;
  auto z = start_page(port, key);
  ASSERT_TRUE(z);
  std::vector<std::unique_ptr<zelvor::testing::StalledClient>> stalled;
  for (int i = 0; i < 500; ++i) {
    stalled.push_back(
        std::make_unique<zelvor::testing::StalledClient>(port, i % 2 ? "POST /state HTTP/1.0\r\n" : ""));
    ASSERT_TRUE(stalled.back()->connected()) << i;
  }
  for (int i = 0; i < 3; ++i) {
    auto state = raw_request(port, post_request("/state", port, key, ""));
    ASSERT_EQ(state.status, 200) << state.body;
    EXPECT_TRUE(json::parse(state.body).contains("favorites"));
  }
  for (std::size_t i : {0u, 1u, 499u})
    EXPECT_TRUE(stalled[i]->closed_by_server(std::chrono::seconds(60))) << i;
  EXPECT_EQ(raw_request(port, post_request("/quit", port, key, "")).status, 200);
  EXPECT_EQ(z->wait(), 0);
}

#ifndef _WIN32
// The open-file limits of a running process: soft and hard, or none when they cannot be read.
std::optional<std::pair<std::string, std::string>> open_file_limits(long long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream words(line.substr(14));
    std::string soft, hard;
    words >> soft >> hard;
    return std::make_pair(soft, hard);
  }
  return std::nullopt;
}
#endif

TEST_F(ZelvorHttp, TheSoftOpenFileLimitIsRaisedToTheHardOne) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no descriptor limit of this kind.";
#else
  if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "needs prlimit";
  launcher = {"/usr/bin/prlimit", "--nofile=256:2048", "--"};
  std::uint16_t port = 0;
  std::string key;
  auto z = start_page(port, key);
  ASSERT_TRUE(z);
  auto limits = open_file_limits(z->pid());
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->first, "2048");
  EXPECT_EQ(limits->second, "2048");
  EXPECT_EQ(raw_request(port, post_request("/quit", port, key, "")).status, 200);
  EXPECT_EQ(z->wait(), 0);
#endif
}

// More stalled connections than the server keeps open, under the common limit of 1,024 open files: the
// page's polls are still answered, long before any request deadline.
TEST_F(ZelvorHttp, ElevenHundredStalledConnectionsUnderAThousandFilesLeaveThePageWorking) {
#ifdef _WIN32
  GTEST_SKIP() << "Sets the program's descriptor limit with prlimit.";
#else
  if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "needs prlimit";
  // This test holds the 1,100 connections itself.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 1400)
    GTEST_SKIP() << "this test may open too few files";
  own.rlim_cur = own.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(own.rlim_max, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  launcher = {"/usr/bin/prlimit", "--nofile=1024:1024", "--"};
  // The deadline would close stalled connections only after the polls' own generous limit.
  env["ZELVOR_TEST_REQUEST_DEADLINE_MS"] = "300000";
  std::uint16_t port = 0;
  std::string key;
  auto z = start_page(port, key);
  ASSERT_TRUE(z);
  std::vector<std::unique_ptr<zelvor::testing::StalledClient>> stalled;
  for (int i = 0; i < 1100; ++i) {
    stalled.push_back(
        std::make_unique<zelvor::testing::StalledClient>(port, i % 2 ? "POST /state HTTP/1.0\r\n" : ""));
    ASSERT_TRUE(stalled.back()->connected()) << i;
  }
  for (int i = 0; i < 5; ++i) {
    auto state = raw_request(port, post_request("/state", port, key, ""), std::chrono::seconds(60));
    ASSERT_EQ(state.status, 200) << "poll " << i << " " << state.body;
    EXPECT_TRUE(json::parse(state.body).contains("favorites"));
  }
  // The oldest stalled connections made way for newer ones.
  EXPECT_TRUE(stalled[0]->closed_by_server(std::chrono::seconds(60)));
  EXPECT_EQ(raw_request(port, post_request("/quit", port, key, "")).status, 200);
  EXPECT_EQ(z->wait(), 0);
#endif
}

// The window application loads no OpenSSL configuration named by the environment: not for its page token,
// and not when curl starts for the Android tool download.
TEST_F(ZelvorHttp, LoadsNoOpenSslConfigurationFromTheEnvironment) {
#ifdef _WIN32
  const char* module = "conf_probe.dll";
#else
  const char* module = "conf_probe.so";
#endif
  fs::path probe = fs::path(ZELVOR_FAKES_DIR) / module, marker = root / "loaded.txt";
  ASSERT_TRUE(fs::exists(probe));
  write_file(root / "evil.cnf",
             "openssl_conf = openssl_init\n[openssl_init]\nproviders = provider_sect\n"
             "[provider_sect]\ndefault = default_sect\nprobe = probe_sect\n"
             "[default_sect]\nactivate = 1\n[probe_sect]\nmodule = " +
                 probe.generic_string() + "\nactivate = 1\n");
  env["OPENSSL_CONF"] = (root / "evil.cnf").string();
  env["ZELVOR_PROBE_MARKER"] = marker.string();
  env["PATH"] = (root / "bin").string();  // no adb: the program downloads it (from a closed local port)
  std::uint16_t port = 0;
  std::string key;
  auto z = start_page(port, key);
  ASSERT_TRUE(z);
  EXPECT_NE(z->line_with("Android tool download failed:"), "") << z->output();
  EXPECT_FALSE(fs::exists(marker)) << "the configuration's module was loaded";
  EXPECT_EQ(raw_request(port, post_request("/quit", port, key, "")).status, 200);
  EXPECT_EQ(z->wait(), 0);
}

// Quit while a scan waits for an adb call that hangs (and the Android set-up loop waits for another): the
// reply comes, the stop sequence runs, and the process ends at once rather than after the calls' 30 s.
TEST_F(ZelvorHttp, QuitEndsTheProcessWhileAdbCallsHang) {
#ifdef _WIN32
  GTEST_SKIP() << "Ends the hanging fake adb processes it leaves behind with POSIX signals.";
#else
  write_file(root / "adb-script.json", R"([{"hang": true}])");
  env["FAKE_ADB_SCRIPT"] = (root / "adb-script.json").string();
  env["FAKE_ADB_LOG"] = (root / "adb-log.jsonl").string();
  std::uint16_t port = 0;
  std::string key;
  auto z = start_page(port, key);
  ASSERT_TRUE(z);
  zelvor::testing::RawReply scan;
  std::thread scanner(
      [&] { scan = raw_request(port, post_request("/scan", port, key, ""), std::chrono::seconds(90)); });
  // The scan has asked adb (the log holds a "devices" call) and waits for it.
  bool asked = false;
  for (int i = 0; i < 600 && !asked; ++i) {
    asked = read_file(root / "adb-log.jsonl").find("\"devices\"") != std::string::npos;
    if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(asked) << z->output();
  auto quit = raw_request(port, post_request("/quit", port, key, ""));
  EXPECT_EQ(quit.status, 200);
  // Well before the adb calls' 30 s limit.
  EXPECT_EQ(z->wait(std::chrono::seconds(10)), 0) << z->output();
  scanner.join();
  EXPECT_FALSE(scan.status == 200) << "the scan cannot have ended: its adb call still hangs";
  std::string out = z->output();
  EXPECT_NE(out.find("No phone is connected, so nothing was changed."), std::string::npos) << out;
  EXPECT_NE(out.find("Ending without waiting for"), std::string::npos) << out;
  // The fake adb calls still hang: they end here rather than after their minute.
  std::istringstream calls(read_file(root / "adb-log.jsonl"));
  for (std::string line; std::getline(calls, line);) {
    auto call = json::parse(line, nullptr, false);
    if (call.is_object() && call.contains("pid"))
      ::kill(static_cast<pid_t>(call["pid"].get<long long>()), SIGKILL);
  }
#endif
}

}  // namespace

namespace {

// A user whose profile folder holds letters outside ASCII (and outside any one ANSI code page): the program
// finds its Android tool in the data folder there, hands its path to the worker, and the phone connects and
// takes a position.
TEST_F(ZelvorHttp, AndroidPhoneConnectsAndTeleportsForAProfileWithLettersOutsideAscii) {
  home =
      root / zelvor::platform::path_from_utf8("Jos\xc3\xa9 \xc3\x91\x61nd\xc3\xba \xe6\xb5\x8b\xe8\xaf\x95");
  data = home / ".brimsel";
  fs::path tools = data / "platform-tools";
  fs::create_directories(tools);
  fs::copy_file(zelvor::platform::path_from_utf8(zelvor::fakes::FakeAdb::program()),
                tools / (std::string("adb") + zelvor::testing::EXE_SUFFIX));
  zelvor::fakes::FakeAdb adb;
  adb.devices("SER1 device model:Pixel_7");
  for (const auto& [k, v] : adb.env())
    if (k != "ZELVOR_ADB") env[k] = v;
  env["PATH"] = zelvor::platform::path_to_utf8(root / "bin");  // no adb on the search path
  env["USBMUXD_SOCKET_ADDRESS"] = "UNIX:/nonexistent/zelvor-usbmuxd";

  std::uint16_t port = 0;
  std::string key;
  auto z = start_page(port, key);
  ASSERT_TRUE(z);
  auto scan = raw_request(port, post_request("/scan", port, key, ""));
  ASSERT_EQ(scan.status, 200) << scan.body;
  auto devices = json::parse(scan.body)["devices"];
  ASSERT_EQ(devices.size(), 1u) << scan.body;
  EXPECT_EQ(devices[0]["key"], "android|SER1|usb");

  auto connect = raw_request(port, post_request("/connect", port, key, R"({"keys":["android|SER1|usb"]})"));
  ASSERT_EQ(connect.status, 200) << connect.body;
  std::string link_state, link_message;
  for (int i = 0; i < 1200 && link_state != "connected" && link_state != "failed"; ++i) {
    auto state = raw_request(port, post_request("/state", port, key, ""));
    auto links = json::parse(state.body)["links"];
    if (links.contains("android|SER1|usb")) {
      link_state = links["android|SER1|usb"][0];
      link_message = links["android|SER1|usb"][1];
    }
    if (link_state != "connected") std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(link_state, "connected") << link_message << "\n" << z->output();

  auto teleport = raw_request(port, post_request("/teleport", port, key, R"({"point":[48.85,2.35]})"));
  ASSERT_EQ(teleport.status, 200) << teleport.body;
  bool sent = false;
  for (int i = 0; i < 1200 && !sent; ++i) {
    for (const auto& call : adb.joined_calls())
      if (call.find("set-test-provider-location") != std::string::npos &&
          call.find("--location 48.85") != std::string::npos)
        sent = true;
    if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(sent) << z->output();

  auto quit = raw_request(port, post_request("/quit", port, key, ""));
  EXPECT_EQ(quit.status, 200) << quit.body;
  EXPECT_EQ(z->wait(), 0);
}

}  // namespace

namespace {

// Asks the program whose page is at `port` with `key` to quit, as the page's Quit does.
void quit(std::uint16_t port, const std::string& key) {
  auto reply = raw_request(port, post_request("/quit", port, key, ""));
  EXPECT_EQ(reply.status, 200) << reply.body;
}

// Two starts at the same moment give one instance; the other opens a window on its page and ends. A
// "--no-window" run beside that instance serves a page of its own and writes a log of its own.
TEST_F(ZelvorHttp, TwoStartsAtOnceGiveOneInstanceAndANoWindowRunBesideItHasItsOwnLog) {
  Zelvor a(root, {}, env), b(root, {}, env);
  auto calls = wait_browser_calls(2);
  ASSERT_EQ(calls.size(), 2u) << a.output() << b.output();
  EXPECT_EQ(calls[0][1], calls[1][1]) << "both windows show the one instance's page";
  Zelvor* ended = nullptr;
  Zelvor* running = nullptr;
  for (int i = 0; i < 1200 && !ended; ++i) {
    if (!a.running())
      ended = &a, running = &b;
    else if (!b.running())
      ended = &b, running = &a;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(ended) << "neither start handed over";
  EXPECT_EQ(ended->wait(), 0);
  EXPECT_TRUE(running->running()) << "two instances, or none";
  std::string url = std::string(calls[0][1]).substr(6);
  std::uint16_t port = page_port(url);
  std::string key = page_key(url);
  auto record = json::parse(read_file(data / "running.json"));
  EXPECT_EQ(record["port"], port);
  EXPECT_EQ(record["token"], key);

  {
    Zelvor quiet(root, {"--no-window"}, env);
    fs::path own_log = data / ("zelvor-" + std::to_string(quiet.pid()) + ".log");
    std::string quiet_url;
    for (int i = 0; i < 1200 && quiet_url.empty(); ++i) {
      std::istringstream in(read_file(own_log));
      for (std::string l; std::getline(in, l);)
        if (l.rfind("http://127.0.0.1:", 0) == 0) quiet_url = l;
      if (quiet_url.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(quiet_url.empty()) << "no page address in " << own_log << ": " << read_file(own_log);
    if (quiet_url.back() == '\r') quiet_url.pop_back();
    EXPECT_NE(page_port(quiet_url), port);
    std::uint16_t quiet_port = page_port(quiet_url);
    std::string quiet_key = page_key(quiet_url);
    EXPECT_EQ(raw_request(quiet_port, get_request("/?k=" + quiet_key, quiet_port)).status, 200);
    quit(quiet_port, quiet_key);
    EXPECT_EQ(quiet.wait(), 0);
  }
  EXPECT_TRUE(running->running());
  EXPECT_EQ(json::parse(read_file(data / "running.json")), record) << "the instance's record stays";
  std::string shared_log = read_file(data / "zelvor.log");
  EXPECT_NE(shared_log.find("Zelvor 2.2 is running."), std::string::npos) << shared_log;
  EXPECT_EQ(shared_log.find("http://127.0.0.1:"), std::string::npos) << "another run wrote into this log";

  quit(port, key);
  EXPECT_EQ(running->wait(), 0);
  EXPECT_FALSE(fs::exists(data / "running.json"));
}

}  // namespace

namespace {

// The installer's step before it replaces the program: "--quit-running" ends the user's running instance
// through its page's Quit, and says nothing when none runs.
TEST_F(ZelvorHttp, QuitRunningEndsTheRunningInstance) {
  {
    Zelvor none(root, {"--quit-running"}, env);
    EXPECT_EQ(none.wait(), 0);
    EXPECT_EQ(none.printed(), "");
  }
  Zelvor first(root, {}, env);
  ASSERT_EQ(wait_browser_calls(1).size(), 1u) << first.output();
  ASSERT_TRUE(fs::exists(data / "running.json"));
  Zelvor quitter(root, {"--quit-running"}, env);
  EXPECT_EQ(quitter.wait(), 0);
  EXPECT_EQ(
      quitter.printed(),
      "Asking the running Zelvor to quit.\nNo phone is connected, so nothing was changed. Connect the phone, "
      "then press Restore.\n");
  EXPECT_EQ(first.wait(), 0);
  EXPECT_FALSE(fs::exists(data / "running.json"));
}

}  // namespace
