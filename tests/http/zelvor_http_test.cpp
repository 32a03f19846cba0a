// The real zelvor program on loopback: "--no-window" runs and windowed runs with HOME in a temporary
// folder and a recording stand-in browser as the only browser on PATH.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/process.h"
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
  // `launcher`: a program (with its arguments) that starts zelvor, for example to set its limits.
  Zelvor(const fs::path& root, std::vector<std::string> args,
         const std::map<std::string, std::string>& env = {}, const std::vector<std::string>& launcher = {})
      : log_(root / "home" / ".brimsel" / "zelvor.log") {
    zelvor::platform::ChildOptions o;
    o.argv = launcher;
    o.argv.push_back(ZELVOR_EXE);
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env["HOME"] = (root / "home").string();
    o.env["USERPROFILE"] = (root / "home").string();
    o.env["PATH"] = (root / "bin").string() + zelvor::testing::PATH_SEPARATOR + ZELVOR_FAKES_DIR;
    o.env["ZELVOR_RECORD_FILE"] = (root / "browser.txt").string();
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
#ifndef _WIN32
  void interrupt(int sig = SIGINT) { ::kill(static_cast<pid_t>(child_->pid()), sig); }
  long long pid() const { return static_cast<long long>(child_->pid()); }
#endif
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
    data = root / "home" / ".brimsel";
  }
  void TearDown() override { fs::remove_all(root); }

  // Starts `zelvor args...` and waits for its banner.
  std::unique_ptr<Zelvor> start(std::vector<std::string> args) {
    auto z = std::make_unique<Zelvor>(root, args, env, launcher);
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
  EXPECT_EQ(second.output().find("is running."), std::string::npos);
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
