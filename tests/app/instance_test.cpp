// running.json, the probe of a running instance, and the app window's command line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/http_server.h"
#include "ios/io/socket_os.h"
#include "app/instance.h"
#include "tests/fakes/lib/files.h"

namespace fs = std::filesystem;
using nlohmann::json;
using zelvor::testing::read_file;

namespace {

// Checks how one start of the app records itself in running.json, removes that record, finds an
// instance that is already running, and builds the browser's command line. Each file test works in
// its own temporary folder, puts a record there by hand or through write_running, and then looks
// at the file or the returned address. The probe meets real sockets: a LiveServer that answers, a
// port just closed, and one that listens but stays silent.
const std::string TOKEN = "tok-EN_0123456789abcdefghijklmnop";

// The folder is removed before a test and not created, so the functions also meet the case where
// it does not exist yet. write() creates it when a test needs a record.
class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("zelvor-inst-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  void write(const std::string& text) {
    fs::create_directories(dir);
    std::ofstream(dir / "running.json", std::ios::binary | std::ios::trunc) << text;
  }
  fs::path dir;
};

// A page server on loopback whose page request answers 200 with the given token.
struct LiveServer {
  // The page file has to exist before the probe comes, because the probe asks for the page itself.
  // No action is set, as none is called here.
  explicit LiveServer(const fs::path& here) {
    fs::create_directories(here);
    std::ofstream(here / "ui.html") << "page";
    zelvor::HandlerConfig c;
    c.token = TOKEN;
    c.here = here;
    server = std::make_unique<zelvor::HttpServer>(c);
    thread = std::thread([this] { server->serve_forever(); });
  }
  // The thread can be joined only after shutdown has made serve_forever return.
  ~LiveServer() {
    server->shutdown();
    thread.join();
    server->server_close();
  }
  std::uint16_t port() const { return server->port(); }
  std::unique_ptr<zelvor::HttpServer> server;
  std::thread thread;
};

TEST_F(InstanceTest, WriteRunningIsOneLineOwnerOnly) {
  // Neither this folder nor its parent exists, so the call has to create both.
  zelvor::write_running(dir / "deep", 51234, TOKEN);
  EXPECT_EQ(read_file(dir / "deep" / "running.json"), R"({"port":51234,"token":")" + TOKEN + R"("})");
#ifndef _WIN32  // Windows has no POSIX modes: the data folder lies in the user's own profile
  // The comparison is exact: any right for group or others would fail it, as would a missing one
  // for the owner.
  EXPECT_EQ(fs::status(dir / "deep").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / "deep" / "running.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  // Replaces an earlier file.
  zelvor::write_running(dir / "deep", 2, "x");
  // The new text is shorter than the old, so anything left over from the first record would show
  // at the end.
  EXPECT_EQ(read_file(dir / "deep" / "running.json"), R"({"port":2,"token":"x"})");
}

TEST_F(InstanceTest, WriteRunningIgnoresFileSystemFailures) {
  fs::create_directories(dir);
  std::ofstream(dir / "file") << "a file where a folder should be";
  // A folder cannot be created where a regular file stands. The failure must not reach the caller.
  EXPECT_NO_THROW(zelvor::write_running(dir / "file", 1, "x"));
  EXPECT_FALSE(fs::exists(dir / "file" / "running.json"));
}

TEST_F(InstanceTest, DeleteRunningOnlyWhenItIsOurs) {
  // Both port and token must match before the file goes. The port may be a number or a text of
  // digits. A record that belongs to another instance, lacks a port or cannot be parsed stays
  // where it is.
  struct Case {
    std::string text;
    bool deleted;
  } cases[] = {
      {R"({"port":4000,"token":"mine"})", true},
      {R"({"port":"4000","token":"mine"})", true},
      {R"({"port":4001,"token":"mine"})", false},
      {R"({"port":4000,"token":"theirs"})", false},
      {R"({"token":"mine"})", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    write(c.text);
    zelvor::delete_running_if_own(dir, 4000, "mine");
    EXPECT_EQ(!fs::exists(dir / "running.json"), c.deleted) << c.text;
  }
  fs::remove(dir / "running.json");
  // With no file left there is nothing to delete, and that is no error.
  EXPECT_NO_THROW(zelvor::delete_running_if_own(dir, 4000, "mine"));
}

TEST_F(InstanceTest, RunningElsewhereFindsAnAnsweringInstance) {
  LiveServer live(dir / "here");
  std::string want = "http://127.0.0.1:" + std::to_string(live.port()) + "/?k=" + TOKEN;
  // The additional key shows that unknown fields do not spoil a record.
  write(R"({"port":)" + std::to_string(live.port()) + R"(,"token":")" + TOKEN + R"(","extra":[1]})");
  EXPECT_EQ(zelvor::running_elsewhere(dir), want);
  // A port written as a text of digits is taken as that integer.
  write(R"({"port":")" + std::to_string(live.port()) + R"(","token":")" + TOKEN + R"("})");
  EXPECT_EQ(zelvor::running_elsewhere(dir), want);
  // Another token: the instance answers 403, so it is not ours to hand over to.
  write(R"({"port":)" + std::to_string(live.port()) + R"(,"token":"other"})");
  EXPECT_EQ(zelvor::running_elsewhere(dir), std::nullopt);
  // A record nested deeper than any of ours is not read at all.
  write(R"({"port":)" + std::to_string(live.port()) + R"(,"token":")" + TOKEN + R"(","extra":)" +
        std::string(100000, '[') + std::string(100000, ']') + "}");
  // Port and token are right here, so only the 100000 nested arrays can be the reason for the
  // refusal.
  EXPECT_EQ(zelvor::running_elsewhere(dir), std::nullopt);
}

TEST_F(InstanceTest, RunningElsewhereGivesNoneOnEveryFault) {
  EXPECT_EQ(zelvor::running_elsewhere(dir), std::nullopt);  // no file
  // A port nobody listens on: bind one, note it, close it.
  zelvor::ios::io::start_sockets();
  int fd = zelvor::ios::io::open_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, so the system picks a free port, which getsockname then reads back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string closed = std::to_string(ntohs(a.sin_port));
  zelvor::ios::io::close_socket(fd);
  // The texts range from an empty file through wrong types and missing keys to a port above 65535
  // and a token with characters that do not belong in an address. Each has to give none and must
  // not throw.
  for (const std::string& text : std::vector<std::string>{
           "", "not json", "[1,2]", "\"text\"", R"({"port":1234})", R"({"token":"abc"})",
           R"({"port":"12a","token":"abc"})", R"({"port":null,"token":"abc"})",
           R"({"port":)" + closed + R"(,"token":"abc"})", R"({"port":)" + closed + R"(,"token":"a b/../x"})",
           R"({"port":70000,"token":"abc"})"}) {
    write(text);
    EXPECT_EQ(zelvor::running_elsewhere(dir), std::nullopt) << text;
  }
}

TEST_F(InstanceTest, RunningElsewhereGivesUpOnASilentPort) {
  // Something accepts connections on the recorded port but never answers.
  zelvor::ios::io::start_sockets();
  int fd = zelvor::ios::io::open_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The system completes connections for a listening socket by itself, so the probe gets connected
  // and then waits for a reply that never comes.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  write(R"({"port":)" + std::to_string(ntohs(a.sin_port)) + R"(,"token":"abc"})");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(zelvor::running_elsewhere(dir, std::chrono::milliseconds(300)), std::nullopt);
  // The limit given is 300 ms. The check allows 20 seconds, so it catches a probe that hangs and
  // not a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  zelvor::ios::io::close_socket(fd);
}

TEST(AppWindow, BrowserCommandHasTheSixArguments) {
  auto cmd =
      zelvor::browser_command("/opt/b/chromium", "http://127.0.0.1:5/?k=t", "/home/a b/.brimsel/window");
  // Each argument is an element of its own, so the blank in the folder's path needs no quoting.
  // The program comes first, then the six options in this order.
  std::vector<std::string> want = {"/opt/b/chromium",        "--app=http://127.0.0.1:5/?k=t",
                                   "--window-size=1280,820", "--user-data-dir=/home/a b/.brimsel/window",
                                   "--no-first-run",         "--no-default-browser-check",
                                   "--disable-extensions"};
  EXPECT_EQ(cmd, want);
}

}  // namespace
