// The page server on real loopback sockets, with a recording dispatcher in place of the actions.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/http_server.h"
#include "platform/error.h"
#include "tests/app/fail_allocation.h"
#include "tests/fakes/lib/raw_http.h"

namespace fs = std::filesystem;
using nlohmann::json;
using zelvor::testing::get_request;
using zelvor::testing::post_request;
using zelvor::testing::raw_request;

namespace {

// Runs the HTTP server on real loopback sockets and checks the replies byte by byte. The fixture
// serves on a thread of its own, and its action callback notes each call under mu, so a test can
// tell both what was answered and whether the action ran at all. Requests are written out as text,
// which lets a test send broken ones. Tests that need other limits, or that follow the server's
// life, build their own server. Wherever a serving thread runs, the order at the end is shutdown,
// join, then server_close.
const std::string TOKEN = "AbCdEfGhIjKlMnOpQrStUvWxYz012-_9";

// The callbacks run on the server's threads while the test thread looks at the results, so calls,
// saved, served and ended_before_reply belong to mu. Tests read calls directly only after
// call_count() has taken that lock following a reply.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time out of each other's
    // folder.
    dir = fs::temp_directory_path() / ("zelvor-http-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
    // The token placeholder stands twice, to show that more than the first occurrence is replaced.
    // The last word ends in a two-byte UTF-8 character that must come through unchanged.
    std::ofstream(dir / "ui.html", std::ios::binary)
        << "<html>__TOKEN__|__THEME__|__GUIDE__|__PLATFORM__|__TOKEN__ caf\xc3\xa9</html>";
    zelvor::HandlerConfig c;
    c.token = TOKEN;
    c.here = dir;
    // The call is noted before the name is looked at, so calls that end in an exception count too.
    // The inner block gives mu back early because the quit branch locks it again, and std::mutex
    // must not be locked twice by one thread.
    c.action = [this](const std::string& name, const json& body) -> nlohmann::ordered_json {
      {
        std::lock_guard<std::mutex> g(mu);
        calls.emplace_back(name, body);
      }
      if (name == "state") return {{"ok", true}, {"name", "Zo\xc3\xab \xf0\x9f\x98\x80"}};
      // at() throws when the body is an array or lacks the key, which gives the tests a failure
      // raised by the JSON library itself.
      if (name == "theme") return nlohmann::ordered_json{{"theme", body.at("theme")}};
      // Thrown without a message, so that the reply has to name the kind of error instead.
      if (name == "fail_empty") throw zelvor::timeout_error();
      if (name == "fail") throw zelvor::runtime_error("Connect a phone first.");
      if (name == "quit") {
        // Stops the server as the real quit does, then answers a little later: serving must not have
        // ended before the reply is out (waited for up to a second).
        server->shutdown();
        // wait_for gives up mu while it waits, so the serving thread can set served if
        // serve_forever returns too early. If the second runs out first, served is still false and
        // ended_before_reply stays false, which is the good outcome.
        std::unique_lock<std::mutex> g(mu);
        served_cv.wait_for(g, std::chrono::seconds(1), [this] { return served; });
        ended_before_reply = served;
        return {{"message", "bye"}};
      }
      if (name == "spawn") {
        // A program started by plain fork and exec while this request's connection is open lists what it got.
        std::string command = "ls -l /proc/self/fd/ > '" + (dir / "inherited.txt").string() + "'";
        // A failed shell becomes a 400, so the test stops at its status check instead of reading a
        // listing that was not written.
        if (std::system(command.c_str()) != 0) throw zelvor::runtime_error("no shell");
        return nlohmann::ordered_json::object();
      }
      throw zelvor::runtime_error("Unknown action.");
    };
    // A key that was not saved comes back as JSON null, which is how the page tests reach the
    // default theme and guide.
    c.saved_value = [this](const std::string& key) -> json {
      std::lock_guard<std::mutex> g(mu);
      return saved.contains(key) ? saved[key] : json();
    };
    server = std::make_unique<zelvor::HttpServer>(std::move(c));
    // The port is known once the server is built, before the serving thread starts.
    port = server->port();
    // served turns true only after serve_forever has returned. The quit action and the first test
    // both wait for this change, so it is made under mu and then announced.
    serve = std::thread([this] {
      server->serve_forever();
      {
        std::lock_guard<std::mutex> g(mu);
        served = true;
      }
      served_cv.notify_all();
    });
  }
  // shutdown comes first because join would otherwise wait forever for serve_forever. In the quit
  // test it is the second shutdown, which must do no harm. The server object goes only after the
  // join, as the thread still uses it until then.
  void TearDown() override {
    server->shutdown();
    serve.join();
    server->server_close();
    server.reset();
    fs::remove_all(dir);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  std::size_t call_count() {
    std::lock_guard<std::mutex> g(mu);
    return calls.size();
  }

  fs::path dir;
  std::unique_ptr<zelvor::HttpServer> server;
  std::thread serve;
  std::uint16_t port = 0;
  std::mutex mu;
  std::vector<std::pair<std::string, json>> calls;
  json saved = json::object();
  std::condition_variable served_cv;
  bool served = false, ended_before_reply = false;
};

// Counting the headers as well as comparing them makes an additional header fail the test. The
// announced length is held against the number of body bytes that really arrived.
void expect_json_headers(const zelvor::testing::RawReply& r) {
  EXPECT_EQ(r.header_count(), 3u) << r.head;
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.header("cache-control"), "no-store");
}

// Each refusal has the same status, body and headers, so the reply does not tell which check
// failed.
void expect_forbidden(const zelvor::testing::RawReply& r) {
  EXPECT_EQ(r.status_line, "HTTP/1.0 403 Forbidden");
  EXPECT_EQ(r.body, R"({"error": "Forbidden"})");
  expect_json_headers(r);
}

// The action asks for shutdown from inside its own request and then stays up to a second longer,
// so serving has the chance to end too early.
TEST_F(ServerTest, AnActionThatStopsTheServerHasItsReplyWrittenBeforeServingEnds) {
  auto r = raw_request(port, post_request("/quit", port, TOKEN, ""));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message": "bye"})");
  EXPECT_TRUE(r.closed) << "the reply's end came only with the client's time limit";
  {
    std::unique_lock<std::mutex> g(mu);
    // The reply may arrive before serve_forever has returned, so the test waits for the end of
    // serving here and only then reads the flag that the action left behind.
    EXPECT_TRUE(served_cv.wait_for(g, std::chrono::seconds(30), [this] { return served; }));
    EXPECT_FALSE(ended_before_reply);
  }
}

// Nothing is saved in this test, so the theme falls back to day and the guide to new.
TEST_F(ServerTest, PageIsServedWithPlaceholdersAndExactHeaders) {
  auto r = raw_request(port, get_request("/?k=" + TOKEN, port));
  EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
#ifdef _WIN32
  const std::string platform = "windows";
#else
  const std::string platform = "linux";
#endif
  EXPECT_EQ(r.body, "<html>" + TOKEN + "|day|new|" + platform + "|" + TOKEN + " caf\xc3\xa9</html>");
  EXPECT_EQ(r.header_count(), 3u) << r.head;
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header("referrer-policy"), "origin");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  // Without a Content-Length the end of the page is marked by the server closing the connection,
  // as HTTP/1.0 allows.
  EXPECT_EQ(r.headers.count("content-length"), 0u);
}

TEST_F(ServerTest, PagePlaceholdersFollowSavedThemeAndGuide) {
  // Only the exact text "night" and the boolean true count. "NIGHT", 42, the number 1 and the text
  // "true" fall back to day and new.
  struct Case {
    json theme, guide;
    std::string expect;
  } cases[] = {
      {"night", true, "night|seen"}, {"NIGHT", false, "day|new"}, {json(), json(), "day|new"},
      {"day", 1, "day|new"},         {42, "true", "day|new"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> g(mu);
      saved = json::object();
      // A null in the table leaves the key out altogether, so the callback finds nothing saved.
      if (!c.theme.is_null()) saved["theme"] = c.theme;
      if (!c.guide.is_null()) saved["guide_seen"] = c.guide;
    }
    auto r = raw_request(port, get_request("/?k=" + TOKEN, port));
    // The bars on both sides make the match cover the two whole fields, not a part of a longer
    // word.
    EXPECT_NE(r.body.find("|" + c.expect + "|"), std::string::npos) << saved.dump() << " -> " << r.body;
  }
}

// The file is replaced while the server is already running, so a page kept from an earlier read
// would show the old text here.
TEST_F(ServerTest, PageIsReadAnewAtEveryRequest) {
  std::ofstream(dir / "ui.html", std::ios::binary | std::ios::trunc) << "second __GUIDE__";
  EXPECT_EQ(raw_request(port, get_request("/?k=" + TOKEN, port)).body, "second new");
}

// Two and three leading slashes are treated like one, although the query still has to match
// exactly.
TEST_F(ServerTest, DoubledLeadingSlashServesThePage) {
  auto r = raw_request(port, get_request("//?k=" + TOKEN, port));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(raw_request(port, get_request("///?k=" + TOKEN, port)).status, 200);
}

// The targets come close to the accepted one: a second parameter, the token in lower case, a slash
// after it, a capital K, the first character missing. Each must get the same 403 as a plain "/".
TEST_F(ServerTest, OtherGetAddressesAreForbidden) {
  std::string lower_token = TOKEN;
  for (char& c : lower_token) c = static_cast<char>(std::tolower(c));
  for (const std::string& target :
       std::vector<std::string>{"/", std::string("/favicon.ico"), "/?k=" + TOKEN + "&x=1",
                                "/?k=" + lower_token, "/?k=" + TOKEN + "/", "/?k=", "/index.html?k=" + TOKEN,
                                "/?K=" + TOKEN, "/?k=" + TOKEN.substr(1)}) {
    SCOPED_TRACE(target);
    expect_forbidden(raw_request(port, get_request(target, port)));
  }
}

// The key is right in all of these requests, so a 403 can only come from the Host header. The
// comparison is on text: a zero in front of the port means the same number and is still refused,
// and so is localhost.
TEST_F(ServerTest, HostMustBeLoopbackWithOwnPort) {
  // port + 1 further down is computed as an int, so even port 65535 gives the text 65536 and does
  // not wrap to 0.
  std::string p = std::to_string(port);
  for (const std::string& host :
       {"localhost:" + p, std::string("127.0.0.1"), "127.0.0.2:" + p, "127.0.0.1:" + std::to_string(port + 1),
        "[::1]:" + p, std::string(""), "127.0.0.1:0" + p}) {
    SCOPED_TRACE(host);
    std::string get = "GET /?k=" + TOKEN + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
    expect_forbidden(raw_request(port, get));
    std::string post = "POST /state HTTP/1.0\r\nHost: " + host + "\r\nX-Key: " + TOKEN + "\r\n\r\n";
    expect_forbidden(raw_request(port, post));
  }
  // No Host at all.
  expect_forbidden(raw_request(port, "GET /?k=" + TOKEN + " HTTP/1.0\r\n\r\n"));
  // The header name is matched without regard to case.
  auto r = raw_request(port, "GET /?k=" + TOKEN + " HTTP/1.0\r\nhOsT: 127.0.0.1:" + p + "\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  // The refused POSTs carried the right key, yet none of them got as far as the action. The one
  // accepted request was a GET for the page.
  EXPECT_EQ(call_count(), 0u);
}

TEST_F(ServerTest, PostRunsTheActionAndRepliesPlainAsciiJson) {
  auto r = raw_request(port, post_request("/state", port, TOKEN, ""));
  EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
  expect_json_headers(r);
  // U+00EB becomes one escape. U+1F600 lies beyond U+FFFF and is split: 0x1F600 - 0x10000 =
  // 0xF600, whose upper ten bits 0x3D give d83d and lower ten bits 0x200 give de00. The keys keep
  // the order in which the action wrote them.
  EXPECT_EQ(r.body, R"({"ok": true, "name": "Zo\u00eb \ud83d\ude00"})");
  // The loop variable is unsigned because with a signed char a byte of 0x80 or more would be
  // negative and pass the comparison.
  for (unsigned char c : r.body) EXPECT_LT(c, 0x80);
  ASSERT_EQ(call_count(), 1u);
  EXPECT_EQ(calls[0].first, "state");
  // An empty body reaches the action as an empty object, not as null, so actions can look up keys
  // in it.
  EXPECT_EQ(calls[0].second, json::object());
}

TEST_F(ServerTest, MissingContentLengthCountsAsEmptyBody) {
  auto r = raw_request(port, "POST /state HTTP/1.0\r\nHost: " + host() + "\r\nX-Key: " + TOKEN + "\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(call_count(), 1u);
  EXPECT_EQ(calls[0].second, json::object());
}

TEST_F(ServerTest, ActionNameIsTheTargetWithoutOuterSlashes) {
  // Slashes are taken off at both ends only, so "a/b" keeps its inner one. The query is not split
  // off either: "/state?x=1" asks for an action called "state?x=1".
  struct Case {
    std::string target, name;
  } cases[] = {{"/state/", "state"},        {"//state", "state"}, {"//state//", "state"},
               {"/state?x=1", "state?x=1"}, {"/a/b", "a/b"},      {"/", ""}};
  for (const auto& c : cases) {
    std::size_t before = call_count();
    auto r = raw_request(port, post_request(c.target, port, TOKEN, ""));
    // The count goes up even for unknown names, which shows that the 400 comes from the action's
    // exception and not from a check of names in the server.
    ASSERT_EQ(call_count(), before + 1) << c.target;
    EXPECT_EQ(calls.back().first, c.name) << c.target;
    EXPECT_EQ(r.status, c.name == "state" ? 200 : 400) << c.target;
  }
  auto r = raw_request(port, post_request("/state?x=1", port, TOKEN, ""));
  EXPECT_EQ(r.body, R"({"error": "Unknown action."})");
}

TEST_F(ServerTest, WrongOrMissingKeyIsForbiddenWithoutReadingTheBody) {
  std::string one_off = TOKEN;
  // The token has 32 characters, so index 31 is the last: '9' becomes 'A'. The choice between two
  // letters makes sure that the character changes whatever the token ends in.
  one_off[31] = one_off[31] == 'A' ? 'B' : 'A';
  std::string first_off = TOKEN;
  first_off[0] = 'z';
  // Covers an empty key, a difference at either end, one character too many and one too few, so a
  // comparison of only a common prefix would be caught.
  for (const std::string& key : {std::string(""), one_off, first_off, TOKEN + "x", TOKEN.substr(0, 31)}) {
    SCOPED_TRACE(key);
    expect_forbidden(raw_request(port, post_request("/state", port, key, "{}")));
  }
  // A body that would fail to parse is never looked at.
  expect_forbidden(raw_request(port, post_request("/state", port, one_off, "not json")));
  // Content-Length promises more than is sent: a handler that read the body would wait for it.
  auto r = raw_request(port, "POST /state HTTP/1.0\r\nHost: " + host() + "\r\nContent-Length: 100\r\n\r\n{",
                       std::chrono::seconds(20));
  // This request has no X-Key and sends 1 of 100 announced bytes without ending its side. The 403
  // must arrive within the 20 seconds, which works only if the key is checked before the body is
  // waited for.
  expect_forbidden(r);
  EXPECT_EQ(call_count(), 0u);
}

TEST_F(ServerTest, BadContentLengthOrBodyGives400) {
  // The first four cases pair a length that is no whole decimal number with a valid body, so the
  // length must be the cause. The other four have a correct length and a body that is broken JSON
  // or invalid UTF-8.
  struct Case {
    std::string length_line, body;
  } cases[] = {{"Content-Length: abc\r\n", "{}"},       {"Content-Length: \r\n", "{}"},
               {"Content-Length: 1.5\r\n", "{}"},       {"Content-Length: 0x2\r\n", "{}"},
               {"Content-Length: 2\r\n", "{x"},         {"Content-Length: 1\r\n", "["},
               {"Content-Length: 3\r\n", "\xff\xfe\""}, {"Content-Length: 4\r\n", "\"\xc3\x28\""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length_line + c.body);
    auto r = raw_request(port, "POST /state HTTP/1.0\r\nHost: " + host() + "\r\nX-Key: " + TOKEN + "\r\n" +
                                   c.length_line + "\r\n" + c.body);
    EXPECT_EQ(r.status_line, "HTTP/1.0 400 Bad Request");
    expect_json_headers(r);
    auto j = json::parse(r.body);
    ASSERT_TRUE(j.contains("error"));
    // The wording is left open here. What is fixed is that there is some text, and that "error" is
    // the only key.
    EXPECT_FALSE(j["error"].get<std::string>().empty());
    EXPECT_EQ(j.size(), 1u);
  }
  // Length and body are both judged before the action is called, so a failure in either leaves no
  // trace in calls.
  EXPECT_EQ(call_count(), 0u);
}

TEST_F(ServerTest, NegativeOrPaddedContentLengthReadsWithinLimits) {
  // A negative length reads nothing: the body counts as empty.
  auto r = raw_request(port, "POST /state HTTP/1.0\r\nHost: " + host() + "\r\nX-Key: " + TOKEN +
                                 "\r\nContent-Length: -5\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  // Only the announced bytes are read; the rest is not part of the JSON text.
  r = raw_request(port, "POST /theme HTTP/1.0\r\nHost: " + host() + "\r\nX-Key: " + TOKEN +
                            "\r\nContent-Length:  17 \r\n\r\n{\"theme\":\"night\"}garbage");
  // The object is exactly 17 bytes long, and the blanks around the number are ignored. Had the
  // garbage after it been read as well, parsing would have failed with a 400.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"theme": "night"})");
}

TEST_F(ServerTest, ShortBodyIsParsedAsFarAsItCame) {
  // The client half-closes after 2 of the 10 announced bytes; the read ends at the end of input.
  auto r = raw_request(
      port,
      "POST /state HTTP/1.0\r\nHost: " + host() + "\r\nX-Key: " + TOKEN + "\r\nContent-Length: 10\r\n\r\n[]",
      std::chrono::seconds(30), true);
  // The two bytes that came form a complete JSON text, so the request succeeds although the
  // announced length was not reached.
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(call_count(), 1u);
  EXPECT_EQ(calls[0].second, json::array());
}

TEST_F(ServerTest, BodyBeyondFiveMillionBytesIsCutAndFails) {
  // One bracket, 5999998 blanks and one bracket make 6000000 bytes. Cut at five million, the text
  // loses its closing bracket, so it fails as broken JSON and not through a check of its size.
  std::string body = "[" + std::string(5999998, ' ') + "]";
  ASSERT_EQ(body.size(), 6000000u);
  auto r = raw_request(port, post_request("/state", port, TOKEN, body), std::chrono::seconds(60));
  EXPECT_EQ(r.status, 400);
  expect_json_headers(r);
  EXPECT_EQ(call_count(), 0u);
  // Exactly five million bytes are still read and parsed.
  std::string fits = "[" + std::string(4999998, ' ') + "]";
  // 1 + 4999998 + 1 is exactly 5000000, so the closing bracket is the last byte that is still
  // read.
  r = raw_request(port, post_request("/state", port, TOKEN, fits), std::chrono::seconds(60));
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(call_count(), 1u);
  EXPECT_EQ(calls[0].second, json::array());
}

TEST_F(ServerTest, ErrorRepliesQuoteOnlyAFewHundredCharactersOfTheBody) {
  // An unterminated JSON text: the parser's message quotes the whole token it read.
  for (std::size_t size : {3000000u, 6000000u}) {
    // One size lies below the five million bytes that are read and one above, so the shortening of
    // the message is shown for a whole body and for a cut one.
    SCOPED_TRACE(size);
    auto r = raw_request(port, post_request("/state", port, TOKEN, "\"" + std::string(size, 'a')),
                         std::chrono::seconds(60));
    EXPECT_EQ(r.status, 400);
    expect_json_headers(r);
    // The limit covers the whole reply, including the JSON around the message.
    EXPECT_LT(r.body.size(), 600u);
    auto error = json::parse(r.body).at("error").get<std::string>();
    // The start of the token survives the cut, so the message still says where parsing failed. The
    // three dots checked next mark that something was left out.
    EXPECT_NE(error.find("last read: '\"aaa"), std::string::npos) << error;
    EXPECT_EQ(error.substr(error.size() - 3), "...");
  }
  // A long header quoted by its error is cut too; a short message stays whole.
  auto r = raw_request(port, "POST /state HTTP/1.0\r\nHost: " + host() + "\r\nX-Key: " + TOKEN +
                                 "\r\nContent-Length: " + std::string(60000, '7') + "x\r\n\r\n");
  // 60000 digits and an x are no number. The head is still within its size limit, so the 400 is
  // about the value of the length.
  EXPECT_EQ(r.status, 400);
  EXPECT_LT(r.body.size(), 600u);
  r = raw_request(port, post_request("/state", port, TOKEN, "\"" + std::string(20, 'a')));
  // The quote mark right after the twentieth 'a' closes the parser's quotation, so nothing was cut
  // out of the short message.
  EXPECT_NE(json::parse(r.body).at("error").get<std::string>().find(std::string(20, 'a') + "'"),
            std::string::npos);
  EXPECT_EQ(call_count(), 0u);
}

TEST_F(ServerTest, ActionFailuresBecome400WithMessageOrKind) {
  auto r = raw_request(port, post_request("/fail", port, TOKEN, "{}"));
  EXPECT_EQ(r.status, 400);
  expect_json_headers(r);
  // The message of the exception reaches the client word for word.
  EXPECT_EQ(r.body, R"({"error": "Connect a phone first."})");
  r = raw_request(port, post_request("/fail_empty", port, TOKEN, "{}"));
  // The exception carried no text, so its kind stands in and the client does not get an empty
  // error.
  EXPECT_EQ(r.body, R"({"error": "TimeoutError"})");
  // An action that reads a key from a JSON array fails with 400.
  r = raw_request(port, post_request("/theme", port, TOKEN, "[1,2]"));
  // at("theme") on an array throws an exception of the JSON library. It has to become a reply in
  // the same way as the application's own errors.
  EXPECT_EQ(r.status, 400);
  r = raw_request(port, post_request("/theme", port, TOKEN, "{\"theme\":\"night\"}"));
  EXPECT_EQ(r.status, 200);
}

TEST_F(ServerTest, OtherMethodsGet501) {
  // Method names are case-sensitive in HTTP, so "get" and "post" are unknown methods as well. Key
  // and Host are correct throughout, so the method alone decides.
  for (std::string method : {"PUT", "HEAD", "DELETE", "OPTIONS", "PATCH", "get", "post"}) {
    SCOPED_TRACE(method);
    auto r = raw_request(
        port, method + " /?k=" + TOKEN + " HTTP/1.0\r\nHost: " + host() + "\r\nX-Key: " + TOKEN + "\r\n\r\n");
    EXPECT_EQ(r.status, 501);
    // The count is looked at first, so header() is asked for the type only when there is one.
    EXPECT_EQ(r.headers.count("content-type") && r.header("content-type").find("json") != std::string::npos,
              false);
    // A reply to HEAD must not carry a body, whatever its status.
    if (method == "HEAD") {
      EXPECT_EQ(r.body, "");
    }
  }
  EXPECT_EQ(call_count(), 0u);
}

TEST_F(ServerTest, MalformedRequestsAreRefusedAndServerGoesOn) {
  for (const std::string& req : std::vector<std::string>{
           "GARBAGE\r\n\r\n", "GET /\r\n\r\n", "GET /?k=" + TOKEN + " FTP/1.0\r\n\r\n",
           "GET /?k=" + TOKEN + " HTTP/x.y\r\n\r\n", "GET / HTTP/1.0\r\nno colon here\r\n\r\n",
           "GET / HTTP/1.0\r\nX: " + std::string(70000, 'a') + "\r\n\r\n"}) {
    auto r = raw_request(port, req);
    // The broken requests may differ in their exact status. What counts is that the blame lies
    // with the client (4xx) and not with the server (5xx).
    EXPECT_GE(r.status, 400) << req.substr(0, 40);
    EXPECT_LT(r.status, 500) << req.substr(0, 40);
  }
  std::string many = "GET / HTTP/1.0\r\n";
  // Each line is short, so these 101 headers are refused for their number, not for their size.
  for (int i = 0; i < 101; ++i) many += "X-" + std::to_string(i) + ": 1\r\n";
  EXPECT_EQ(raw_request(port, many + "\r\n").status, 431);
  // A connection that closes at once gets nothing and harms nothing.
  EXPECT_FALSE(raw_request(port, "", std::chrono::seconds(30), true).answered);
  // A normal request at the end shows that none of the broken ones stopped the server.
  EXPECT_EQ(raw_request(port, get_request("/?k=" + TOKEN, port)).status, 200);
}

// The most memory this process has held so far, in KiB; none where the system does not say.
std::optional<long long> peak_memory_kib() {
  std::ifstream in("/proc/self/status");
  // rfind with position 0 only tests for the prefix, which is 6 characters long. stoll skips the
  // blanks before the number and stops at the unit after it.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  return std::nullopt;
}

TEST_F(ServerTest, EndlessContinuationLinesAreRefusedWithinTheHeadLimit) {
  // One header folded on and on: 32 MB of continuation lines that never end the head.
  std::string request = "POST /state HTTP/1.0\r\nHost: " + host() + "\r\nX-Key: " + TOKEN + "\r\nX-A: a\r\n";
  // Each line is 65003 bytes with its blank and line end, so 500 of them come to about 32.5 MB.
  const std::string line = " " + std::string(65000, 'a') + "\r\n";
  request.reserve(request.size() + 500 * line.size());
  for (int i = 0; i < 500; ++i) request += line;
  // Client and server share this process. The request is complete before the first reading, so its
  // own 32 MB are already in the peak and do not count as growth.
  auto before = peak_memory_kib();
  auto r = raw_request(port, request, std::chrono::seconds(60), true);
  EXPECT_EQ(r.status, 431) << r.status_line;
  auto after = peak_memory_kib();
  // The peak never falls, so the difference shows even memory that was held only briefly. 8 * 1024
  // KiB is 8 MiB, a quarter of what was sent.
  if (before && after) {
    EXPECT_LT(*after - *before, 8 * 1024) << "the server held the continuation lines";
  }
  EXPECT_EQ(call_count(), 0u);
  EXPECT_EQ(raw_request(port, post_request("/state", port, TOKEN, "")).status, 200);
}

TEST_F(ServerTest, TheWholeHeadIsLimited) {
  // These two headers are part of each case and count towards the limits too.
  const std::string start = "POST /state HTTP/1.0\r\nHost: " + host() + "\r\nX-Key: " + TOKEN + "\r\n";
  auto headers = [](int count, std::size_t size) {
    std::string h;
    for (int i = 0; i < count; ++i) h += "X-" + std::to_string(i) + ": " + std::string(size, 'a') + "\r\n";
    return h;
  };
  // A line that starts with a tab continues the header before it. folded(96) thus gives 97 lines,
  // 99 with Host and X-Key, and passes; folded(100) gives 103 and is refused.
  auto folded = [](int count) {
    std::string h = "X-A: a\r\n";
    for (int i = 0; i < count; ++i) h += "\t" + std::to_string(i) + "\r\n";
    return h;
  };
  // Two headers of 35000 bytes fail although one of 60000 passes, so it is the sum that is
  // limited. Sixty headers of 1000 come to about 60 KB and still fit.
  struct Case {
    std::string what, headers;
    int status;
  } cases[] = {
      {"98 headers of 64 KB", headers(98, 64000), 431}, {"two headers of 35 KB", headers(2, 35000), 431},
      {"one header of 60 KB", headers(1, 60000), 200},  {"60 headers of 1 KB", headers(60, 1000), 200},
      {"101 continuation lines", folded(100), 431},     {"97 continuation lines", folded(96), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = raw_request(port, start + c.headers + "\r\n", std::chrono::seconds(60));
    EXPECT_EQ(r.status, c.status) << r.status_line << " " << r.body;
  }
  // Only the three cases that expect 200 reached the action.
  EXPECT_EQ(call_count(), 3u);
}

// The page is read only after the request is accepted, so a missing file shows as a connection
// closed without a status line, and only that connection is affected.
TEST_F(ServerTest, MissingPageFileClosesWithoutReply) {
  fs::remove(dir / "ui.html");
  auto r = raw_request(port, get_request("/?k=" + TOKEN, port));
  EXPECT_FALSE(r.answered);
  // The server keeps serving.
  EXPECT_EQ(raw_request(port, post_request("/state", port, TOKEN, "")).status, 200);
}

TEST_F(ServerTest, RequestsRunInParallel) {
  // A request that never completes its headers does not hold up others.
  std::atomic<bool> done{false};
  std::thread slow([&] {
    // The head breaks off inside the Host line and the blank line never comes. The client gives up
    // after 1.5 seconds.
    raw_request(port, "POST /state HTTP/1.0\r\nHost: " + host(), std::chrono::milliseconds(1500));
    done = true;
  });
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i)
    clients.emplace_back([&] {
      for (int k = 0; k < 5; ++k)
        if (raw_request(port, post_request("/state", port, TOKEN, "")).status == 200) ++ok;
    });
  for (auto& t : clients) t.join();
  slow.join();
  // 16 clients with 5 requests each make 80, and not one may be lost while the slow request is
  // open.
  EXPECT_EQ(ok.load(), 80);
}

// Where /proc is missing this gives -1 both times, so the difference taken in the test is 0 and
// the check passes.
int thread_count() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

TEST_F(ServerTest, StalledConnectionsHoldNoThreadAndTheStatePollGoesOn) {
  // Connections that never complete their request (three ways of stalling), 200 of them.
  std::vector<std::unique_ptr<zelvor::testing::StalledClient>> stalled;
  // The stalls are a connection that sends nothing, a head that breaks off, and a finished head
  // that announces 10 body bytes and delivers 3.
  const std::string starts[] = {
      "", "POST /state HTTP/1.0\r\nHost: " + host(),
      post_request("/state", port, TOKEN, "").substr(0, 40) + "\r\nContent-Length: 10\r\n\r\n[1,"};
  int before = thread_count();
  for (int i = 0; i < 200; ++i) {
    stalled.push_back(std::make_unique<zelvor::testing::StalledClient>(port, starts[i % 3]));
    ASSERT_TRUE(stalled.back()->connected());
  }
  // Connections are accepted in order: once this poll is answered every stalled one is open on the server.
  auto r = raw_request(port, post_request("/state", port, TOKEN, ""));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_LE(thread_count() - before, 17);  // the handler threads at most, however many connections wait
  // The poll is the only call, so no stalled request was handed to the action half read.
  EXPECT_EQ(call_count(), 1u);
}

// A server whose deadline and limits are small enough to reach in a test.
class SmallServer {
 public:
  // max_connections has no default, so each test states its cap. Without an action the server
  // sends back the parsed body under "got", which shows what it understood.
  explicit SmallServer(std::size_t max_connections,
                       std::chrono::milliseconds deadline = std::chrono::milliseconds(1000),
                       zelvor::Dispatcher action = nullptr) {
    zelvor::HandlerConfig c;
    c.token = TOKEN;
    c.action = action ? std::move(action) : [](const std::string&, const json& body) {
      return nlohmann::ordered_json{{"got", body}};
    };
    c.request_deadline = deadline;
    c.max_connections = max_connections;
    server = std::make_unique<zelvor::HttpServer>(std::move(c));
    // The thread starts in the constructor's body, when all members already exist. That matters
    // for escaped, which is declared after the thread that writes it.
    serve = std::thread([this] {
      // An exception that leaves a thread's function ends the whole process. It is caught and
      // noted instead, so that a test can report it.
      try {
        server->serve_forever();
      } catch (...) {
        escaped = true;
      }
    });
  }
  ~SmallServer() {
    server->shutdown();
    serve.join();
    server->server_close();
  }
  std::unique_ptr<zelvor::HttpServer> server;
  std::thread serve;
  std::atomic<bool> escaped{false};  // serve_forever ended by a failure
};

TEST(ServerDeadline, ConnectionWithoutAWholeRequestIsClosedAfterTheDeadline) {
  SmallServer s(512);
  auto port = s.server->port();
  std::string host = "127.0.0.1:" + std::to_string(port);
  // The same three ways to stall: nothing at all, an unfinished head, and 2 of 5 body bytes.
  for (const std::string& start :
       {std::string(), std::string("POST /state HTTP/1.0\r\nHost: ") + host,
        "POST /x HTTP/1.0\r\nHost: " + host + "\r\nX-Key: " + TOKEN + "\r\nContent-Length: 5\r\n\r\n[1"}) {
    zelvor::testing::StalledClient c(port, start);
    ASSERT_TRUE(c.connected());
    // The deadline is one second and the wait up to thirty, so a slow machine does not fail the
    // test.
    EXPECT_TRUE(c.closed_by_server(std::chrono::seconds(30))) << start;
  }
  // A request that completes in time is answered.
  auto r = raw_request(port, post_request("/x", port, TOKEN, "[2]"));
  EXPECT_EQ(r.body, R"({"got": [2]})");
}

TEST(ServerDeadline, PastTheConnectionCapTheOldestStalledConnectionsMakeWay) {
  // A deadline far beyond the test's waits: nothing here may wait for it.
  SmallServer s(4, std::chrono::minutes(5));
  auto port = s.server->port();
  std::vector<std::unique_ptr<zelvor::testing::StalledClient>> stalled;
  // Eight stalled connections and the request below make nine. With a cap of 4 the five oldest
  // have to go, which are the numbers 0 to 4 checked afterwards.
  for (int i = 0; i < 8; ++i) {
    stalled.push_back(std::make_unique<zelvor::testing::StalledClient>(port, "GET"));
    ASSERT_TRUE(stalled.back()->connected());
  }
  // Served at once: each newer connection past the cap closed the oldest one without a whole request.
  auto r = raw_request(port, post_request("/x", port, TOKEN, "[3]"), std::chrono::seconds(60));
  EXPECT_EQ(r.body, R"({"got": [3]})");
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(stalled[i]->closed_by_server(std::chrono::seconds(60))) << i;
  // A wait of zero asks only for the state at this moment.
  EXPECT_FALSE(stalled[7]->closed_by_server(std::chrono::milliseconds(0))) << "the newest one was closed";
}

TEST(ServerDeadline, PastTheConnectionCapRequestsUnderWayAreKept) {
  // Two connections whose requests are complete and still being answered fill the cap: a third waits in
  // the listen queue instead of ending one of them.
  std::mutex m;
  // The variables shared with the action are declared before the server, so they are destroyed
  // after it and no handler can outlive them.
  std::condition_variable cv;
  bool release = false;
  int waiting = 0;
  SmallServer s(2, std::chrono::minutes(5),
                [&](const std::string& name, const json&) -> nlohmann::ordered_json {
                  if (name != "hold") return {{"ok", true}};
                  std::unique_lock g(m);
                  ++waiting;
                  cv.notify_all();
                  // wait_for returns the value of release, so the reply itself tells whether the
                  // action was let go in time (true) or ran into its 60 seconds (false).
                  return {{"released", cv.wait_for(g, std::chrono::seconds(60), [&] { return release; })}};
                });
  auto port = s.server->port();
  std::vector<std::thread> holders;
  // The vector has its full size before the threads start. Each thread writes only its own
  // element, so no lock is needed.
  std::vector<zelvor::testing::RawReply> held(2);
  for (int i = 0; i < 2; ++i)
    holders.emplace_back([&, i] { held[i] = raw_request(port, post_request("/hold", port, TOKEN, "")); });
  {
    std::unique_lock g(m);
    // The third request must not start before both holders are inside the action, or the cap would
    // not yet be filled by requests under way.
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(60), [&] { return waiting == 2; }));
  }
  zelvor::testing::RawReply third;
  std::thread asker([&] { third = raw_request(port, post_request("/x", port, TOKEN, "")); });
  {
    std::lock_guard g(m);
    release = true;
  }
  cv.notify_all();
  asker.join();
  for (auto& t : holders) t.join();
  // Both held requests got their full reply, so neither was closed to make room, and the third was
  // served once there was space.
  for (const auto& r : held) EXPECT_EQ(r.body, R"({"released": true})");
  EXPECT_EQ(third.body, R"({"ok": true})");
}

TEST(ServerThreads, AStatePollIsAnsweredWhileALongActionRuns) {
  // How two requests meet the handler threads depends on timing, so one good round would prove
  // little.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    zelvor::HandlerConfig c;
    c.token = TOKEN;
    c.action = [&](const std::string& name, const json&) -> nlohmann::ordered_json {
      if (name != "long") return {{"ok", true}};
      // Runs until the test releases it (bounded): whether that came while it ran is its answer.
      std::unique_lock g(m);
      return {{"released", cv.wait_for(g, std::chrono::seconds(10), [&] { return release; })}};
    };
    zelvor::HttpServer server(c);
    std::thread serve([&] { server.serve_forever(); });
    auto port = server.port();
    // A page that polls: one handler thread, idle between the polls.
    ASSERT_EQ(raw_request(port, post_request("/state", port, TOKEN, "")).status, 200);
    // A long action and a poll complete back to back, so that both reach the handler threads at once.
    std::string long_request = post_request("/long", port, TOKEN, "{}");
    std::string poll_request = post_request("/state", port, TOKEN, "{}");
    // Both requests are sent up to their last two bytes. The two short sends that follow complete
    // them almost at the same moment.
    zelvor::testing::StalledClient long_client(port, long_request.substr(0, long_request.size() - 2));
    zelvor::testing::StalledClient poll(port, poll_request.substr(0, poll_request.size() - 2));
    ASSERT_TRUE(long_client.connected() && poll.connected());
    ASSERT_TRUE(long_client.send("{}"));
    ASSERT_TRUE(poll.send("{}"));
    // The poll's reply is awaited before release is set. Were the poll stuck behind the long
    // action, it would be answered only after that action's 10 seconds had run out, and the long
    // reply would then say false.
    auto polled = poll.reply(std::chrono::seconds(30));
    {
      std::lock_guard g(m);
      release = true;
    }
    cv.notify_all();
    EXPECT_EQ(polled.body, R"({"ok": true})");
    auto done = long_client.reply(std::chrono::seconds(30));
    server.shutdown();
    serve.join();
    server.server_close();
    // ASSERT leaves the test function at once, so it stands after the join, when no thread is
    // running any more.
    ASSERT_EQ(done.body, R"({"released": true})") << "the poll waited for the long action to end";
  }
}

TEST(ServerMemory, RunningOutOfMemoryInOneConnectionEndsOnlyThatConnection) {
  SmallServer s(512);
  auto port = s.server->port();
  // The io thread buffers the body of this request: every allocation of a megabyte or more fails meanwhile.
  const std::string big = post_request("/x", port, TOKEN, "[" + std::string(4000000, ' ') + "]");
  // Failures are compared with an earlier count because the counter may already have been raised.
  // The request text, about 4 MB, is built before allocations start to fail.
  const std::size_t failed_before = zelvor::testing::failed_allocations();
  zelvor::testing::fail_allocations_from(1 << 20);
  auto r = raw_request(port, big, std::chrono::seconds(30));
  zelvor::testing::allow_allocations();
  // Shows that an allocation really was refused. Without this the checks below could pass with no
  // shortage at all.
  EXPECT_GT(zelvor::testing::failed_allocations(), failed_before);
  EXPECT_TRUE(r.closed) << "the connection was left to the client's time limit";
  EXPECT_NE(r.status, 200);
  EXPECT_FALSE(s.escaped.load()) << "the failure ended serve_forever";
  EXPECT_TRUE(s.server->serving());
  // The server goes on: the same request now runs.
  auto again = raw_request(port, big, std::chrono::seconds(60));
  // Four million blanks between the brackets are below the body limit and mean nothing in JSON, so
  // the same text comes back as an empty array.
  EXPECT_EQ(again.body, R"({"got": []})");
  EXPECT_EQ(raw_request(port, post_request("/x", port, TOKEN, "[1]")).body, R"({"got": [1]})");
}

TEST_F(ServerTest, ProgramsStartedDuringARequestGetNeitherTheListeningSocketNorTheConnection) {
#ifdef _WIN32
  GTEST_SKIP() << "Lists the child's inherited descriptors through /proc, which only Linux has.";
#endif
  auto r = raw_request(port, post_request("/spawn", port, TOKEN, ""));
  // A 200 means that the shell ran and the listing was written while this request was still open.
  ASSERT_EQ(r.status, 200) << r.body;
  std::ifstream in(dir / "inherited.txt");
  // The additional parentheses around the first iterator keep the line from being read as the
  // declaration of a function.
  std::string listing((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_NE(listing.find("/proc/"), std::string::npos) << listing;  // ls's own look at the folder
  // ls -l prints the target of each descriptor, and Linux shows a socket there as "socket:" with a
  // number.
  EXPECT_EQ(listing.find("socket:"), std::string::npos) << listing;
}

TEST(ServerLife, ShutdownEndsServeForeverAndCloseReleasesThePort) {
  zelvor::HandlerConfig c;
  c.token = TOKEN;
  c.action = [](const std::string&, const json&) { return nlohmann::ordered_json::object(); };
  zelvor::HttpServer server(c);
  std::uint16_t port = server.port();
  EXPECT_NE(port, 0);
  std::thread t([&] { server.serve_forever(); });
  // An answered request proves that the loop is running, so the shutdown below meets a server at
  // work and not one that has yet to start.
  EXPECT_EQ(raw_request(port, post_request("/x", port, TOKEN, "")).status, 200);
  // A shutdown asked from inside a request (as quit does) ends the loop.
  server.shutdown();
  t.join();
  EXPECT_FALSE(server.serving());
  server.server_close();
  // With the listening socket closed nobody answers on this port. The short time limit keeps the
  // test quick if something hangs.
  auto r = raw_request(port, post_request("/x", port, TOKEN, ""), std::chrono::seconds(5));
  EXPECT_FALSE(r.answered);
}

// serve_forever runs on the test's own thread here. If the earlier shutdown were not remembered,
// this call would not return and the test would hang.
TEST(ServerLife, ShutdownBeforeServeReturnsAtOnce) {
  zelvor::HandlerConfig c;
  zelvor::HttpServer server(c);
  server.shutdown();
  server.serve_forever();
  EXPECT_FALSE(server.serving());
}

// A shorter text is no match even when it is a prefix of the other, and two empty texts are equal.
TEST(ServerHelpers, SameKeyComparesWholeTexts) {
  EXPECT_TRUE(zelvor::same_key("abc", "abc"));
  EXPECT_FALSE(zelvor::same_key("abc", "abd"));
  EXPECT_FALSE(zelvor::same_key("abc", "ab"));
  EXPECT_FALSE(zelvor::same_key("", "a"));
  EXPECT_TRUE(zelvor::same_key("", ""));
}

TEST(ServerHelpers, ReplyJsonReplacesInvalidUtf8) {
  // The byte 0xff cannot occur in UTF-8, and the JSON library's default dump throws on it. The
  // reply must still be written, so the byte becomes U+FFFD, itself escaped to ASCII.
  json j = {{"name", std::string("bad \xff byte")}};
  std::string out = zelvor::reply_json(j);
  EXPECT_EQ(out, R"({"name": "bad \ufffd byte"})");
}

}  // namespace
