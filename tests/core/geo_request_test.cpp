// Web-service requests: the judge of replies and road routes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/core.h"

namespace zelvor {
namespace {

using nlohmann::ordered_json;

// A service that records each request and answers with reply_.
class GeoRequestTest : public ::testing::Test, public GeoService {
 protected:
  // The request is recorded before the answer is given, so it can be checked even when the reply
  // makes the caller throw.
  std::optional<ordered_json> ask(const ordered_json& body) override {
    requests_.push_back(body);
    return reply_;
  }
  // This member hides the free function of the same name, hence the qualified call; without it the
  // method would call itself.
  ordered_json ask_server(const ordered_json& body) { return zelvor::ask_server(*this, body); }
  // A template because callers pass the points either as a Path or as a JSON array.
  template <typename Points>
  ordered_json road_route(const Points& points, const ordered_json& profile) {
    return zelvor::road_route(*this, points, profile);
  }
  // Runs the call and returns the message of its Error. Exceptions of other types pass through and
  // fail the test, and a call that returns normally is recorded as a failure.
  std::string failure_of(const std::function<void()>& call) {
    try {
      call();
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Kind::RuntimeError);
      return e.message();
    }
    ADD_FAILURE() << "no failure";
    return "";
  }

  std::vector<ordered_json> requests_;
  std::optional<ordered_json> reply_;
};

const ordered_json SEARCH = {{"kind", "search"}, {"text", "x"}};
const Path TWO = {{1, 2}, {3, 4}};

// With no answer at all both calls report that the service is unreachable; the route call adds the
// hint to untick Follow roads, since a route can do without the service.
TEST(GeoRequestDefault, WithoutAServiceEveryRequestIsUnreachable) {
  NoGeoService none;
  EXPECT_FALSE(none.ask(SEARCH));
  try {
    ask_server(none, SEARCH);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Search is not reachable. Check your internet and try again.");
  }
  try {
    road_route(none, TWO, "car");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(),
              "Search is not reachable. Check your internet and try again. Or untick Follow roads.");
  }
}

TEST_F(GeoRequestTest, RepliesAreJudgedByOkAndError) {
  // "ok" is judged by truthiness, not by type: false, null, 0, empty text or a missing key fail,
  // while 1 and "yes" pass. On failure a non-empty "error" text is shown as it is, and an empty,
  // null or missing one gives FAILED_MESSAGE.
  struct Case {
    const char* what;
    std::optional<ordered_json> reply;
    const char* search_failure;  // nullptr: success
    const char* route_failure;
  } cases[] = {
      {"no reply", std::nullopt, UNREACHABLE_MESSAGE,
       "Search is not reachable. Check your internet and try again. Or untick Follow roads."},
      {"ok false", ordered_json{{"ok", false}}, FAILED_MESSAGE, FAILED_MESSAGE},
      {"no ok", ordered_json{{"path", ordered_json::array()}}, FAILED_MESSAGE, FAILED_MESSAGE},
      {"empty error", ordered_json{{"ok", false}, {"error", ""}}, FAILED_MESSAGE, FAILED_MESSAGE},
      {"null error", ordered_json{{"ok", nullptr}, {"error", nullptr}}, FAILED_MESSAGE, FAILED_MESSAGE},
      {"ok zero", ordered_json{{"ok", 0}, {"error", "Quota used up."}}, "Quota used up.", "Quota used up."},
      {"ok empty text", ordered_json{{"ok", ""}, {"error", "Bad."}}, "Bad.", "Bad."},
      {"service says unreachable", ordered_json{{"ok", false}, {"error", "Routing is not reachable now."}},
       "Routing is not reachable now.", "Routing is not reachable now. Or untick Follow roads."},
      {"http error", ordered_json{{"ok", false}, {"code", "http"}, {"error", "Server error 502."}},
       "Server error 502.", "Server error 502."},
      {"not an object", ordered_json::array({1, 2}), FAILED_MESSAGE, FAILED_MESSAGE},
      {"ok one", ordered_json{{"ok", 1}, {"path", {{1, 2}}}}, nullptr, nullptr},
      {"ok text", ordered_json{{"ok", "yes"}, {"path", ordered_json::array()}}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    reply_ = c.reply;
    if (c.search_failure) {
      EXPECT_EQ(failure_of([&] { ask_server(SEARCH); }), c.search_failure) << c.what;
      // The route sentence differs from the search sentence just where the message says something
      // is not reachable; "Quota used up." gets no hint, because unticking the option is no answer
      // to it.
      EXPECT_EQ(failure_of([&] { road_route(TWO, "car"); }), c.route_failure) << c.what;
    } else {
      // On success the whole reply comes back unchanged, not a selected field.
      EXPECT_EQ(ask_server(SEARCH).dump(), c.reply->dump()) << c.what;
      EXPECT_NO_THROW(road_route(TWO, "car")) << c.what;
    }
  }
}

// Points from a Path are doubles, so 2 is sent as 2.0, while points given as JSON keep their
// integers. The profile goes into "mode" without a check, so an object or null is sent too.
TEST_F(GeoRequestTest, RouteRequestCarriesPointsInOrderAndTheProfileAsGiven) {
  reply_ = ordered_json{{"ok", true}, {"path", {{1, 2}, {3, 4}}}};
  road_route(Path{{1.5, 2}, {3, 4}, {-5, 6.25}}, "foot");
  road_route(ordered_json{{1, 2}, {3, 4}}, ordered_json{{"odd", 1}});
  road_route(ordered_json{{1, 2}, {3, 4}}, nullptr);
  ASSERT_EQ(requests_.size(), 3u);
  EXPECT_EQ(requests_[0].dump(),
            R"({"kind":"route","mode":"foot","points":[[1.5,2.0],[3.0,4.0],[-5.0,6.25]]})");
  EXPECT_EQ(requests_[1].dump(), R"({"kind":"route","mode":{"odd":1},"points":[[1,2],[3,4]]})");
  EXPECT_EQ(requests_[2].dump(), R"({"kind":"route","mode":null,"points":[[1,2],[3,4]]})");
}

// The path is not converted or range-checked at this stage: latitude 95 and the text "1" come
// through. Other fields of the reply, such as "extra", are dropped.
TEST_F(GeoRequestTest, RoutePathIsCopiedAsReceived) {
  reply_ = ordered_json{{"ok", true}, {"path", {{95, 200}, {"1", 2}, {48.5, 2}}}, {"extra", 1}};
  EXPECT_EQ(road_route(TWO, "car").dump(), R"([[95,200],["1",2],[48.5,2]])");
}

// A reply marked ok whose path is missing or is not a list of pairs is still a failure, but the
// service was reached, so the hint would mislead.
TEST_F(GeoRequestTest, BadRoutesFailWithoutTheRoadsHint) {
  ordered_json replies[] = {
      {{"ok", true}},
      {{"ok", true}, {"path", "none"}},
      {{"ok", true}, {"path", {{1, 2, 3}}}},
      {{"ok", true}, {"path", {5}}},
  };
  for (const auto& reply : replies) {
    reply_ = reply;
    std::string message = failure_of([&] { road_route(TWO, "car"); });
    EXPECT_EQ(message.find("Follow roads"), std::string::npos) << reply.dump();
  }
  // The reply is now a good one, so the two errors below can come only from the points handed in:
  // a point with one number, and a point that is a bare number.
  reply_ = ordered_json{{"ok", true}, {"path", ordered_json::array()}};
  EXPECT_THROW(road_route(ordered_json{{1, 2}, {3}}, "car"), Error);
  EXPECT_THROW(road_route(ordered_json{{1, 2}, 7}, "car"), Error);
}

}  // namespace
}  // namespace zelvor
