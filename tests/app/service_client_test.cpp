// The web-service client and the geo relay against a fake HTTPS service on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/service_client.h"
#include "core/geo_request.h"
#include "tests/fakes/lib/fake_https.h"
#include "tests/fakes/lib/files.h"
#include "tests/fakes/lib/os.h"

using namespace zelvor;
using nlohmann::ordered_json;
using zelvor::fakes::FakeHttpsServer;
using zelvor::fakes::FakeReply;
using zelvor::testing::TempFolder;

namespace {

// Pairs the fake's address with its own CA file, so the client accepts the fake's certificate. A
// call that must be refused builds its target by hand or starts a server with a certificate that
// this CA file does not vouch for.
ServiceTarget target_of(const FakeHttpsServer& s) { return {s.base(), s.ca_file()}; }

}  // namespace

// The body argument alone picks the method: std::nullopt gives a GET with nothing sent, while an
// empty object still counts as a body and gives a POST of "{}". Both carry the same content type
// and user agent.
TEST(ServiceCall, GetWithoutBodyPostWithBodyAndHeaders) {
  FakeHttpsServer server;
  server.route("/api/ping", {200, R"({"ok": true, "n": 1})"});
  auto a = call_at(target_of(server), "/api/ping", std::nullopt, 5);
  ASSERT_TRUE(a);
  // dump() prints compact text, so the spaces of the reply vanish while the order of its keys
  // stays.
  EXPECT_EQ(a->dump(), R"({"ok":true,"n":1})");
  auto b = call_at(target_of(server), "/api/ping", ordered_json::object(), 5);
  ASSERT_TRUE(b);
  auto seen = server.requests();
  // Fatal on purpose: the lines below index the list, and a wrong count would read past its end.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  EXPECT_EQ(seen[0].headers["user-agent"], "Zelvor");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, "{}");
  EXPECT_EQ(seen[1].headers["content-type"], "application/json");
  EXPECT_EQ(seen[1].headers["user-agent"], "Zelvor");
}

TEST(ServiceCall, AnswersTable) {
  struct Case {
    const char* what;
    FakeReply reply;
    std::optional<std::string> expect;  // compact JSON text, none for nothing
  };
  // Nested far deeper than any reply of the service: taken as an answer that is not JSON.
  const std::string deep =
      R"({"ok": true, "path": )" + std::string(50000, '[') + std::string(50000, ']') + "}";
  // Two rules meet in this table. With status 200 the parsed JSON is handed on whatever its type,
  // but null, an empty body, a cut body or text that does not parse gives nothing. With an error
  // status a JSON object from the service is kept as it came, and a body that cannot be used is
  // replaced by an object built from the status, so 502 with HTML becomes "Server error 502.".
  const Case cases[] = {
      {"json list", {200, "[1, 2]"}, "[1,2]"},
      {"deeply nested", {200, deep}, std::nullopt},
      {"error deeply nested", {500, deep}, R"({"ok":false,"code":"http","error":"Server error 500."})"},
      {"json text", {200, "\"hi\""}, "\"hi\""},
      {"json null", {200, "null"}, std::nullopt},
      {"not json", {200, "<html>hello</html>", "text/html"}, std::nullopt},
      {"empty", {200, ""}, std::nullopt},
      {"error with service object",
       {429, R"({"ok": false, "error": "Too many searches.", "code": "rate"})"},
       R"({"ok":false,"error":"Too many searches.","code":"rate"})"},
      {"error with html",
       {502, "<html>Bad gateway</html>", "text/html"},
       R"({"ok":false,"code":"http","error":"Server error 502."})"},
      {"error with empty body", {503, ""}, R"({"ok":false,"code":"http","error":"Server error 503."})"},
      {"cut answer",
       {200, R"({"ok": true, "long": "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"})", "application/json",
        0, true},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHttpsServer server;
    server.route("/x", c.reply);
    // A body is passed, so the whole table runs over POST.
    auto got = call_at(target_of(server), "/x", ordered_json{{"a", 1}}, 5);
    if (c.expect) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->dump(), *c.expect);
    } else {
      EXPECT_FALSE(got) << got->dump();
    }
  }
}

// Failures below HTTP come back as an empty optional, not as an exception: a late answer, a
// refused certificate and a closed port look the same to the caller.
TEST(ServiceCall, UnreachableSlowAndUntrustedGiveNothing) {
  {
    FakeHttpsServer server;
    server.route("/slow", {200, R"({"ok": true})", "application/json", 10});
    EXPECT_FALSE(call_at(target_of(server), "/slow", std::nullopt, 1));
    // Ten bytes a second never stall a single wait, but the whole answer takes 4 s: past the limit.
    FakeReply drip{200, R"({"ok": true, "pad": ")" + std::string(18, 'x') + "\"}"};
    // The body is 21 + 18 + 2 = 41 bytes, about 4.1 s at 0.1 s a byte. That lies between the two
    // limits used below, so the 1 s call fails and the 30 s call gets through, which shows the
    // limit covers the whole exchange and not a single read.
    drip.drip = 0.1;
    server.route("/drip", drip);
    EXPECT_FALSE(call_at(target_of(server), "/drip", std::nullopt, 1));
    EXPECT_TRUE(call_at(target_of(server), "/drip", std::nullopt, 30));
  }
  {
    FakeHttpsServer rogue(false);
    rogue.route("/x", {200, R"({"ok": true})"});
    EXPECT_FALSE(call_at(target_of(rogue), "/x", std::nullopt, 5));
    // An empty record shows that the refusal came during the TLS handshake, before a path or body
    // was sent.
    EXPECT_TRUE(rogue.requests().empty()) << "a request reached a server whose certificate should be refused";
  }
  {
    // Without the test authority the system's trust store does not know the fake's certificate.
    FakeHttpsServer server;
    server.route("/x", {200, R"({"ok": true})"});
    EXPECT_FALSE(call_at({server.base(), ""}, "/x", std::nullopt, 5));
  }
  // A closed port on loopback.
  EXPECT_FALSE(call_at({"https://127.0.0.1:9", ""}, "/x", std::nullopt, 2));
}

// The candidate files are tried in order and the first one that can be read decides, with the
// white space around its text removed.
TEST(PcId, MachineGuidSourcesAndDigest) {
  TempFolder dir;
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary) << text;
    return dir / name;
  };
  auto blank = write("blank", " \n\t ");
  auto id = write("id", "  0123abcd\n");
  EXPECT_EQ(machine_guid_from({dir / "missing", id}), "0123abcd");
  EXPECT_EQ(machine_guid_from({blank, id}), "");  // a readable file wins even when empty
  // With no readable file the id falls back to a text of decimal digits, which must not be empty.
  std::string hw = machine_guid_from({dir / "missing"});
  EXPECT_FALSE(hw.empty());
  EXPECT_EQ(hw.find_first_not_of("0123456789"), std::string::npos) << hw;
  EXPECT_EQ(sha(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A fixed, well-known SHA-256 answer: it fixes both the algorithm and the lower-case hex form.
  EXPECT_EQ(sha("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The prefix is part of the hashed text, so a change to it gives a machine a different id.
  EXPECT_EQ(std::string(PC_ID_PREFIX).size(), 10u);
  std::string a = pc_id(), b = pc_id();
  EXPECT_EQ(a, b);
  // SHA-256 yields 32 bytes, written as two hex digits apiece.
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a, sha(std::string(PC_ID_PREFIX) + machine_guid()));
}

// An existing "pc" is overwritten where it stands and a missing one goes to the end. The order
// shows because ordered_json prints keys as they were inserted.
TEST(GeoRelay, AddsPcInPlaceAndPostsToGeo) {
  ordered_json body = {{"kind", "search"}, {"pc", "old"}, {"text", "Paris"}};
  ordered_json out = with_pc(body, "ID");
  EXPECT_EQ(out.dump(), R"({"kind":"search","pc":"ID","text":"Paris"})");
  EXPECT_EQ(body["pc"], "old");  // the caller's request is left alone
  EXPECT_EQ(with_pc({{"kind", "route"}}, "ID").dump(), R"({"kind":"route","pc":"ID"})");

  FakeHttpsServer server;
  server.route("/api/geo", {200, R"({"ok": true, "point": [48.85, 2.35], "name": "Paris"})"});
  // The same client is used again after this variable changes further down, so the address has to
  // be looked up for the call and not kept from construction.
  setenv("ZELVOR_SERVICE_URL", server.base().c_str(), 1);
  setenv("ZELVOR_SERVICE_CA", server.ca_file().c_str(), 1);
  ServiceClient client;
  auto reply = ask_server(client, {{"kind", "search"}, {"text", "Paris"}});
  EXPECT_EQ(reply["name"], "Paris");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/geo");
  EXPECT_EQ(seen[0].body, R"({"kind":"search","text":"Paris","pc":")" + pc_id() + "\"}");

  // The service's failure object reaches the user as its text; an unreachable service as core's sentence.
  server.route("/api/geo", {500, "<html>oops</html>", "text/html"});
  try {
    ask_server(client, {{"kind", "search"}, {"text", "x"}});
    // ADD_FAILURE does not throw, so it is not swallowed by the handler below; it marks the case
    // where the call returned normally.
    ADD_FAILURE() << "no failure";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Server error 500.");
  }
  setenv("ZELVOR_SERVICE_URL", "https://127.0.0.1:9", 1);
  try {
    ask_server(client, {{"kind", "search"}, {"text", "x"}});
    ADD_FAILURE() << "no failure";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), UNREACHABLE_MESSAGE);
  }
  // Environment variables belong to the whole process; left set, they would send later tests to
  // the closed port.
  unsetenv("ZELVOR_SERVICE_URL");
  unsetenv("ZELVOR_SERVICE_CA");
}

TEST(ServiceTarget, BuiltInAddressIsHttps) {
  EXPECT_EQ(std::string(built_in_server()).rfind("https://", 0), 0u);
  // Request paths begin with "/", so an address ending in one would give a double slash when the
  // two are joined.
  EXPECT_NE(std::string(built_in_server()).back(), '/');
}
