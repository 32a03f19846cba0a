// The action dispatcher against in-memory services that record what they were asked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "tests/fakes/lib/action_rig.h"
#include "app/actions.h"
#include "platform/json_text.h"
#include "core/store.h"
#include "platform/text.h"
#include "core/tracks.h"
#include "platform/error.h"

using nlohmann::json;
using ojson = nlohmann::ordered_json;
using zelvor::links::LinkState;

namespace {

// A real store and engine (ActionRig); the links, places, scan and process pieces are fakes that record.
struct Fakes {
  // Declared first because the references below bind to its members, and members are initialised
  // in the order of declaration. The running test's name goes into the rig's name, so each test
  // has its own.
  zelvor::fakes::ActionRig rig{std::string("actions_") +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name()};
  ojson& data = rig.store.data;
  std::vector<zelvor::LinkView>& links = rig.links.links;
  std::vector<std::string>& calls = rig.host.calls;
  json& last_profile = rig.host.last_profile;
  std::vector<std::string>& last_keys = rig.links.last_keys;
  std::atomic<int>& polls = rig.host.polls;
  std::atomic<int>& shutdowns = rig.host.shutdowns;

  // Gives every test the same empty lists, so a test can index or count them without creating them
  // first.
  Fakes() { data = ojson::parse(R"({"favorites":[],"history":[],"schedule":[],"devices":{}})"); }

  // The saved data as the file on disk holds it.
  ojson on_disk() { return zelvor::Store(rig.store.path).data; }
  zelvor::MoveMode mode() { return rig.mover.status().mode; }
  // The stick as the engine moves by it: one tick of a second goes `speed` / 3.6 metres toward `bearing`.
  void expect_step(double bearing, double speed) {
    // Copied before the tick, because the tick adds the new position that is compared with it. At
    // least one position must exist, so a test teleports before it calls this. A speed of 12.5
    // km/h gives about 3.47 metres for the one second.
    const zelvor::Point from = rig.positions().back();
    rig.mover.tick(1.0, rig.now);
    const zelvor::Point to = rig.positions().back(), want = zelvor::offset(from, bearing, speed / 3.6);
    // The tolerance is in degrees; 1e-9 of a degree of latitude is about a tenth of a millimetre.
    EXPECT_NEAR(to[0], want[0], 1e-9) << bearing << " " << speed;
    EXPECT_NEAR(to[1], want[1], 1e-9) << bearing << " " << speed;
  }
};

// Runs actions by name through the real dispatcher, as the page would. The test framework builds a
// new fixture for each test, so links, saved data and counters never carry over.
class Actions : public ::testing::Test {
 protected:
  ojson run(const std::string& name, const json& body = json::object()) {
    return zelvor::action(services, name, body);
  }
  // The failure text of an action that must fail (its message, or its kind when the message is empty).
  std::string fails(const std::string& name, const json& body = json::object()) {
    try {
      run(name, body);
    } catch (const std::exception& e) {
      std::string m = e.what();
      return m.empty() ? zelvor::kind_name(e) : m;
    }
    // This marks the test as failed but does not stop it. The empty text returned next also fails
    // the callers that only check for a message that is not empty.
    ADD_FAILURE() << name << " " << body.dump() << " did not fail";
    return "";
  }
  // Replaces the whole list of links, so exactly one phone is known afterwards. Tests call it
  // again to change that phone's state.
  void connect_one(LinkState state = LinkState::connected) { fakes.links = {{"android|S1|usb", state, ""}}; }
  Fakes fakes;
  // Refers into fakes, so it must stay declared after it.
  zelvor::ActionServices& services = fakes.rig.services;
};

// Guards the table in both directions: an action added or dropped without a change to this list
// fails, and so does a listed name that the dispatcher does not know.
TEST_F(Actions, TheTableHoldsEveryActionAndNothingElse) {
  const std::vector<std::string> page = {
      "state",  "driver",  "driver_install", "network",      "network_fix",  "guide_seen", "theme",
      "scan",   "connect", "reset",          "search",       "teleport",     "plan",       "start",
      "pause",  "stop",    "joystick",       "favorite_add", "schedule_add", "remove",     "import",
      "export", "health",  "pair_wifi",      "devmode",      "android_wifi", "quit"};
  std::vector<std::string> listed;
  for (const auto& [name, handler] : zelvor::action_table()) {
    listed.push_back(name);
    EXPECT_NE(handler, nullptr) << name;
  }
  // The order is free, but the match is one to one, so a missing, extra or repeated name fails.
  EXPECT_THAT(listed, ::testing::UnorderedElementsAreArray(page));
  // Every listed name reaches its handler: none answers as an unknown action.
  connect_one();
  for (const auto& name : listed) {
    if (name == "quit") continue;  // covered by ConnectResetQuit
    // With an empty body many actions fail on a missing key, which is fine here. Only the
    // dispatcher's own sentence would show that a name did not reach its handler.
    try {
      run(name, json::object());
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()), "Unknown action.") << name;
    }
  }
  // Names must match exactly: neither letter case, a query part nor a trailing slash is forgiven.
  for (std::string name : {"", "State", "state?x=1", "nope", "state/", "action_table"})
    EXPECT_EQ(fails(name), "Unknown action.") << name;
}

TEST_F(Actions, StateHasSixKeysInOrderAndTouchesThePoll) {
  fakes.links = {{"ios|U1|wifi", LinkState::connecting, "Searching"},
                 {"android|S1|usb", LinkState::connected, ""}};
  fakes.data["favorites"] = ojson::array({ojson{{"name", "a"}, {"point", {1, 2}}}});
  ojson a = run("state");
  ojson b = run("state", json::array({1}));  // no body key is read: any value is fine
  for (const ojson& r : {a, b}) {
    std::vector<std::string> keys;
    // The reply is an ordered object, so the comparison below checks the order of the keys as well
    // as their names.
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"links", "move", "favorites", "history", "schedule", "auto"}));
  }
  // Each of the two calls counted as one poll.
  EXPECT_EQ(fakes.polls.load(), 2);
  // A link is sent as a pair of state and message under its key; the message stays in place even
  // when it is empty.
  EXPECT_EQ(a["links"]["ios|U1|wifi"], ojson::array({"connecting", "Searching"}));
  EXPECT_EQ(a["links"]["android|S1|usb"], ojson::array({"connected", ""}));
  // The saved lists come as text written once per change of the data: read them back as the page does.
  ojson page = ojson::parse(zelvor::json_text(a));
  EXPECT_EQ(page["favorites"], fakes.data["favorites"]);
  EXPECT_EQ(page["history"], ojson::array());
  EXPECT_EQ(page["schedule"], ojson::array());
  EXPECT_EQ(a["move"]["mode"], "idle");
  EXPECT_EQ(a["auto"], ojson({{"text", ""}, {"stamp", 0}}));
}

TEST_F(Actions, StateNamesEveryLinkStateAsThePageReadsIt) {
  struct Case {
    LinkState state;
    const char* text;
  } cases[] = {{LinkState::connecting, "connecting"},
               {LinkState::connected, "connected"},
               {LinkState::reconnecting, "reconnecting"},
               {LinkState::failed, "failed"},
               {LinkState::reset, "reset"}};
  for (const auto& c : cases) {
    fakes.links = {{"android|S1|usb", c.state, "m"}};
    // Compares the whole text, so the spaces after the colon and the comma are checked along with
    // the state's name.
    EXPECT_EQ(zelvor::json_text(run("state")["links"]),
              std::string(R"({"android|S1|usb": [")") + c.text + R"(", "m"]})");
  }
}

TEST_F(Actions, StateGivesTheMovementAsThePageReadsIt) {
  auto move = [&] { return zelvor::json_text(run("state")["move"]); };
  // Before the first teleport the position is null, not a point of zeros.
  EXPECT_EQ(move(), R"({"mode": "idle", "position": null, "paused": false, "travelled": 0.0, "total": 0.0})");
  connect_one();
  run("teleport", {{"point", {48.5, 2}}});
  // The whole number 2 went in and 2.0 comes out: coordinates are floating-point numbers from here
  // on, also in the text.
  EXPECT_EQ(move(),
            R"({"mode": "idle", "position": [48.5, 2.0], "paused": false, "travelled": 0.0, "total": 0.0})");
  // The route starts at its own first point, not at the place of the teleport above. One degree of
  // longitude on the equator is about 111 km, which is why the total must exceed 100000 metres.
  run("start", {{"path", {{0, 0}, {0, 1}}}, {"speed", 5}});
  run("pause");
  ojson m = ojson::parse(move());
  EXPECT_EQ(m["mode"], "route");
  EXPECT_EQ(m["position"], ojson::array({0.0, 0.0}));
  EXPECT_EQ(m["paused"], true);
  EXPECT_GT(m["total"].get<double>(), 100000.0);
  // Stopping ends the route but keeps the position; without one the joystick call that follows
  // would fail.
  run("stop");
  run("joystick", {{"bearing", 90}});
  EXPECT_EQ(ojson::parse(move())["mode"], "joystick");
}

// Only the exact text "night" chooses the night theme. Another case, another type or no value at
// all gives "day" rather than an error.
TEST_F(Actions, GuideSeenAndTheme) {
  EXPECT_EQ(run("guide_seen"), ojson::object());
  EXPECT_EQ(fakes.data["guide_seen"], true);
  struct Case {
    json body;
    std::string want;
  } cases[] = {{{{"theme", "night"}}, "night"},
               {{{"theme", "NIGHT"}}, "day"},
               {json::object(), "day"},
               {{{"theme", 1}}, "day"},
               {{{"theme", "day"}}, "day"}};
  for (const auto& c : cases) {
    run("theme", c.body);
    EXPECT_EQ(fakes.data["theme"], c.want) << c.body.dump();
  }
  // The file holds the result of the last case in the table, so that case decides the value
  // expected here.
  EXPECT_EQ(fakes.on_disk()["theme"], "day");
  EXPECT_EQ(fakes.on_disk()["guide_seen"], true);
  // A missing key is allowed, but a body that is not an object fails.
  EXPECT_FALSE(fails("theme", json::array({1, 2})).empty());
}

// Fixes what a failed save means: the caller gets the error, yet the change stays in memory and is
// not rolled back.
TEST_F(Actions, SavedChangeStaysWhenTheSaveFails) {
  // A folder in the way of the file that every save writes first.
  auto blocker = fakes.rig.store.path.parent_path() / "data.tmp";
  // Making the inner folder also creates the blocker and keeps it from being empty, so it cannot
  // be removed like an empty folder or opened as a file.
  std::filesystem::create_directories(blocker / "inside");
  EXPECT_FALSE(fails("theme", {{"theme", "night"}}).empty());
  EXPECT_EQ(fakes.data["theme"], "night");
  EXPECT_FALSE(fails("favorite_add", {{"name", "x"}, {"point", {1, 2}}}).empty());
  EXPECT_EQ(fakes.data["favorites"].size(), 1u);
  // Both saves stopped before the real file, so it was never created.
  EXPECT_FALSE(std::filesystem::exists(fakes.rig.store.path));
}

// Covers which link states count as a phone, how the history entry gets its name, and that a
// refused point leaves both history and position alone.
TEST_F(Actions, TeleportNeedsAPhoneAndNamesTheHistoryEntry) {
  EXPECT_EQ(fails("teleport", {{"point", {1, 2}}}), "Connect a phone first.");
  EXPECT_TRUE(fakes.rig.positions().empty());
  // A link in one of these states does not count as a phone. One that is reconnecting does, as the
  // successful calls further down show.
  for (LinkState st : {LinkState::failed, LinkState::reset, LinkState::connecting}) {
    connect_one(st);
    EXPECT_EQ(fails("teleport", {{"point", {1, 2}}}), "Connect a phone first.") << st;
  }
  EXPECT_TRUE(fakes.data["history"].empty());
  connect_one(LinkState::reconnecting);
  std::string long_name;
  // Gives 200 characters in 400 bytes. The name is cut at 120 characters, which is the 240 bytes
  // expected in the last case; a cut at 120 bytes would fail there.
  for (int i = 0; i < 200; ++i) long_name += "\xc3\xa9";  // two bytes, one character
  struct Case {
    json body;
    std::string name;
  } cases[] = {
      {{{"point", {1, 2}}}, "Map point"},
      {{{"point", {1, 2}}, {"name", ""}}, "Map point"},
      {{{"point", {1, 2}}, {"name", nullptr}}, "Map point"},
      {{{"point", {1, 2}}, {"name", false}}, "Map point"},
      {{{"point", {1, 2}}, {"name", 0}}, "Map point"},
      {{{"point", {"1.5", "2"}}, {"name", "Home"}}, "Home"},
      {{{"point", {1, 2}}, {"name", 7}}, "7"},
      {{{"point", {1, 2}}, {"name", long_name}}, long_name.substr(0, 240)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run("teleport", c.body), ojson::object());
    // The newest entry is at index 0. A name that is missing or counts as false becomes "Map
    // point", while the number 7 is kept as text.
    EXPECT_EQ(fakes.data["history"][0]["name"], c.name) << c.body.dump();
  }
  // History runs newest first and positions oldest first. With eight cases, the sixth one, with
  // its coordinates given as text, is history[2] here and positions()[5] below.
  EXPECT_EQ(fakes.data["history"][2]["point"], ojson::array({1.5, 2.0}));  // the checked point
  EXPECT_EQ(fakes.rig.positions().size(), std::size(cases));
  EXPECT_EQ(fakes.rig.positions()[5], (zelvor::Point{1.5, 2.0}));
  // A wrong shape fails with the engine's sentence and moves nothing.
  EXPECT_EQ(fails("teleport", {{"point", {1, 2, 3}}}),
            "a point needs exactly 2 values (latitude, longitude), got 3");
  EXPECT_EQ(fails("teleport", {{"point", 5}}),
            "a point needs exactly 2 values (latitude, longitude), got a number");
  EXPECT_EQ(fails("teleport", {{"point", {91, 0}}}), "Latitude must be -90 to 90 and longitude -180 to 180.");
  // A missing key is reported as the key's name in single quotes; the other tests rely on the same
  // form.
  EXPECT_EQ(fails("teleport", json::object()), "'point'");
  // Still one entry per successful call: the refused points added nothing, and repeated places
  // were not merged.
  EXPECT_EQ(fakes.data["history"].size(), std::size(cases));
}

TEST_F(Actions, PlanChecksPointsAndFollowsRoadsOnlyWhenAsked) {
  EXPECT_EQ(fails("plan", {{"points", {{1, 2}}}}), "Add at least two points.");
  EXPECT_EQ(fails("plan", {{"points", json::array()}}), "Add at least two points.");
  EXPECT_EQ(fails("plan", {{"points", {{1, 2}, {95, 2}}}}),
            "Latitude must be -90 to 90 and longitude -180 to 180.");
  EXPECT_EQ(fails("plan", json::object()), "'points'");
  // Without "roads" the given points are the path, and the metres are the straight distance
  // between them.
  ojson r = run("plan", {{"points", {{0, 0}, {0, 1}}}});
  EXPECT_EQ(r["path"], ojson::parse("[[0.0,0.0],[0.0,1.0]]"));
  EXPECT_NEAR(r["metres"].get<double>(), zelvor::distance({0, 0}, {0, 1}), 1e-6);
  EXPECT_EQ(r.begin().key(), "path");
  // The profile is required only when roads are asked for; the call above did without it.
  EXPECT_EQ(fails("plan", {{"points", {{0, 0}, {0, 1}}}, {"roads", true}}), "'profile'");
  r = run("plan", {{"points", {{0, 0}, {0, 1}}}, {"roads", true}, {"profile", "foot"}});
  // Two points went in and three come back, so the path is the one from the host's road lookup and
  // not the input.
  EXPECT_EQ(r["path"].size(), 3u);
  EXPECT_EQ(fakes.calls.back(), "road");
  EXPECT_EQ(fakes.last_profile, "foot");
  // The profile goes on as given: a number stays a number, a list stays a list.
  for (const json& profile : {json(2), json(2.5), json::array({"car", 1}), json(nullptr)}) {
    run("plan", {{"points", {{0, 0}, {0, 1}}}, {"roads", true}, {"profile", profile}});
    EXPECT_EQ(fakes.last_profile, profile);
    // The json library treats 2 and 2.0 as equal, so the equality check alone would miss a number
    // that changed its type.
    EXPECT_EQ(fakes.last_profile.type(), profile.type()) << profile.dump();
  }
  // roads false: no road lookup, no profile needed.
  fakes.calls.clear();
  run("plan", {{"points", {{0, 0}, {0, 1}}}, {"roads", false}});
  EXPECT_TRUE(fakes.calls.empty());
}

// Values may arrive as numbers or as numeric text. The checks run in the order phone, path, speed,
// so a body with several mistakes reports the first of these.
TEST_F(Actions, StartConvertsThePagesValues) {
  json body = {{"path", {{0, 0}, {0, 1}}}, {"speed", 5}};
  EXPECT_EQ(fails("start", body), "Connect a phone first.");
  connect_one();
  run("start", body);
  EXPECT_EQ(fakes.mode(), zelvor::MoveMode::route);
  // Starting moves the phone to the first point at once, without waiting for a tick.
  EXPECT_EQ(fakes.rig.positions().back(), (zelvor::Point{0, 0}));
  body["speed"] = " 12.5 ";  // numeric text counts
  // One point starts with text and the other with a number on purpose. If both started with text,
  // the json library would read the braces as an object instead of a list of points.
  body["path"] = {{"1", 0}, {1, 1}};
  run("start", body);
  EXPECT_EQ(fakes.rig.positions().back(), (zelvor::Point{1, 0}));
  EXPECT_EQ(fails("start", {{"path", {{0, 0}, {0, 1}}}, {"speed", "fast"}}),
            "could not convert string to float: 'fast'");
  // The text converts to a number without trouble here; it is the allowed range that refuses 0.1.
  EXPECT_EQ(fails("start", {{"path", {{0, 0}, {0, 1}}}, {"speed", 0.1}}), zelvor::SPEED_MESSAGE);
  EXPECT_EQ(fails("start", {{"path", {{0, 0}}}, {"speed", 5000}}),
            zelvor::ROUTE_MESSAGE);  // the route comes first
  EXPECT_EQ(fails("start", {{"path", 5}, {"speed", 5}}), "a route must be a list of points, not number");
  EXPECT_EQ(fails("start", {{"path", {{0, 0}, {0, 1}}}}), "'speed'");
  // The missing path is named although the speed is there and valid.
  EXPECT_EQ(fails("start", {{"speed", 5}}), "'path'");
}

TEST(ActionHelpers, LoopChoiceAndTruthValues) {
  struct Case {
    json value;
    zelvor::Loop loop;
  } cases[] = {{"once", zelvor::Loop::once},    {"bounce", zelvor::Loop::bounce},
               {"loop", zelvor::Loop::repeat},  {"Once", zelvor::Loop::repeat},
               {nullptr, zelvor::Loop::repeat}, {1, zelvor::Loop::repeat}};
  // Only "once" and "bounce" in exactly this spelling are special; any other value, null and
  // numbers included, means repeat.
  for (const auto& c : cases) EXPECT_EQ(zelvor::loop_of(c.value), c.loop) << c.value;
  for (const json& yes :
       {json(true), json(1), json(-0.5), json("x"), json::array({0}), json::object({{"a", 0}})})
    EXPECT_TRUE(zelvor::json_truthy(yes)) << yes;
  for (const json& no :
       {json(false), json(0), json(0.0), json(""), json::array(), json::object(), json(nullptr)})
    EXPECT_FALSE(zelvor::json_truthy(no)) << no;
}

TEST_F(Actions, PauseStopNeedNoPhone) {
  // Pausing works as a switch, even with nothing moving: the first call pauses and the second
  // resumes.
  run("pause");
  EXPECT_EQ(fakes.rig.mover.status().paused, true);
  run("pause");
  EXPECT_EQ(fakes.rig.mover.status().paused, false);
  // Goes straight to the engine, because the teleport and start actions would refuse without a
  // phone.
  fakes.rig.mover.teleport({0, 0});
  fakes.rig.mover.start_route({{0, 0}, {0, 1}}, 5);
  run("stop");
  EXPECT_EQ(fakes.mode(), zelvor::MoveMode::idle);
}

// Checks run in a fixed order: a phone, then a position, then the bearing, then the speed. The
// first part of the test has no position, so even bad values get the sentence about teleporting.
TEST_F(Actions, JoystickBearingAndSpeed) {
  EXPECT_EQ(fails("joystick", {{"bearing", 90}}), "Connect a phone first.");
  connect_one();
  EXPECT_EQ(fails("joystick", {{"bearing", 90}}), "Teleport somewhere first, then use the joystick.");
  EXPECT_EQ(fails("joystick", json::object()), "Teleport somewhere first, then use the joystick.");
  // Whatever the bearing and speed: no position comes before reading them.
  for (const json& body :
       {json{{"bearing", "x"}}, json{{"bearing", "inf"}}, json{{"bearing", json::array()}},
        json{{"bearing", 10}, {"speed", "x"}}, json{{"bearing", nullptr}}, json::array()}) {
    EXPECT_EQ(fails("joystick", body), "Teleport somewhere first, then use the joystick.") << body.dump();
  }
  fakes.rig.mover.teleport({1, 2});
  // This only sets the direction; the movement itself comes from the tick inside expect_step.
  run("joystick", {{"bearing", 90}});
  EXPECT_EQ(fakes.rig.positions().size(), 1u) << "the joystick itself moves nothing";
  EXPECT_EQ(fakes.mode(), zelvor::MoveMode::joystick);
  fakes.expect_step(90, 5);  // the default speed
  // A missing bearing means the stick was let go, which ends the movement and is not an error.
  run("joystick", json::object());
  EXPECT_EQ(fakes.mode(), zelvor::MoveMode::idle);  // released
  // 450 modulo 360 is 90, so the step must go east.
  run("joystick", {{"bearing", "450"}, {"speed", "12.5"}});
  fakes.expect_step(90, 12.5);  // numeric texts; the engine takes the bearing modulo 360
  run("joystick", {{"bearing", nullptr}, {"speed", "x"}});  // released; the speed is not read
  EXPECT_EQ(fakes.mode(), zelvor::MoveMode::idle);
  const std::size_t moved = fakes.rig.positions().size();
  EXPECT_EQ(fails("joystick", {{"bearing", "x"}}), "could not convert string to float: 'x'");
  // A speed of null is not the same as no speed: leaving it out gives the default 5, while null is
  // converted and fails.
  EXPECT_EQ(fails("joystick", {{"bearing", 10}, {"speed", nullptr}}),
            "float() argument must be a string or a real number, not 'null'");
  // "inf" passes the conversion from text, so a separate check for finite numbers has to refuse
  // it.
  EXPECT_EQ(fails("joystick", {{"bearing", "inf"}}), "The direction must be a finite number.");
  EXPECT_EQ(fails("joystick", {{"bearing", 1}, {"speed", "nan"}}), "The speed must be a finite number.");
  EXPECT_EQ(fakes.rig.positions().size(), moved) << "a failed call moves nothing";
}

TEST_F(Actions, PhoneCheckComesFirst) {
  // Without a phone the guard answers before any body key is looked at.
  EXPECT_EQ(fails("teleport", json::object()), "Connect a phone first.");
  EXPECT_EQ(fails("start", json::object()), "Connect a phone first.");
  EXPECT_EQ(fails("joystick", json::array()), "Connect a phone first.");
}

TEST_F(Actions, FavoriteAdd) {
  // An empty name is stored as it is; the "Map point" default belongs to teleport alone.
  run("favorite_add", {{"name", ""}, {"point", {"1", 2}}});
  EXPECT_EQ(fakes.data["favorites"][0].dump(), R"({"name":"","point":[1.0,2.0]})");
  EXPECT_EQ(fails("favorite_add", {{"point", {1, 2}}}), "'name'");
  EXPECT_EQ(fails("favorite_add", {{"name", "x"}}), "'point'");
  EXPECT_EQ(fails("favorite_add", {{"name", "x"}, {"point", {1, 200}}}),
            "Latitude must be -90 to 90 and longitude -180 to 180.");
  EXPECT_FALSE(fails("favorite_add", {{"name", "x"}, {"point", {1, 2, 3}}}).empty());
  // Only the first call added an entry; the bad points were refused before the list was touched.
  EXPECT_EQ(fakes.data["favorites"].size(), 1u);
  EXPECT_EQ(fakes.on_disk()["favorites"].size(), 1u);
}

// A time is an hour and a minute of one or two digits each, stored padded to two: "7:5" becomes
// "07:05". Signs, blanks, seconds, a third digit and plain numbers are refused.
TEST_F(Actions, ScheduleAddReadsTheTime) {
  struct Case {
    json time;
    std::string stored;  // empty: fails
  } cases[] = {{"7:5", "07:05"}, {"07:05", "07:05"}, {"0:0", "00:00"}, {"23:59", "23:59"}, {"24:00", ""},
               {"7:60", ""},     {"07:05:00", ""},   {"7.05", ""},     {"", ""},           {" 7:05", ""},
               {"7:", ""},       {"007:05", ""},     {705, ""},        {"+7:05", ""},      {"7:-5", ""}};
  // Counts the accepted cases so far, so that each refused one can be shown to leave the list at
  // the same length.
  std::size_t stored = 0;
  for (const auto& c : cases) {
    json body = {{"name", "n"}, {"point", {1, 2}}, {"time", c.time}};
    if (c.stored.empty()) {
      EXPECT_FALSE(fails("schedule_add", body).empty()) << c.time.dump();
      EXPECT_EQ(fakes.data["schedule"].size(), stored) << c.time.dump();
    } else {
      run("schedule_add", body);
      ++stored;
      EXPECT_EQ(fakes.data["schedule"].back().dump(),
                R"({"name":"n","point":[1.0,2.0],"time":")" + c.stored + R"("})");
    }
  }
  EXPECT_EQ(fails("schedule_add", {{"name", "n"}, {"point", {1, 2}}}), "'time'");
}

TEST_F(Actions, RemoveFromTheLists) {
  for (int i = 0; i < 3; ++i) {
    fakes.data["favorites"].push_back({{"name", "f" + std::to_string(i)}, {"point", {1, 2}}});
    fakes.data["history"].push_back({{"name", "h"}, {"point", {1, 2}}});
  }
  // The history is emptied as a whole, so it needs no index.
  run("remove", {{"list", "history"}});
  EXPECT_TRUE(fakes.data["history"].empty());
  // A negative index counts from the end: of f0, f1 and f2 it removes f2, which leaves f1 last.
  run("remove", {{"list", "favorites"}, {"index", -1}});
  EXPECT_EQ(fakes.data["favorites"].back()["name"], "f1");
  // The index may be text. Removing f0 leaves only f1, so the valid positions are now 0 and -1,
  // and both 1 and -2 fail below.
  run("remove", {{"list", "favorites"}, {"index", "0"}});
  EXPECT_EQ(fakes.data["favorites"][0]["name"], "f1");
  EXPECT_EQ(fails("remove", {{"list", "favorites"}, {"index", 1}}), "There is no entry at that position.");
  EXPECT_EQ(fails("remove", {{"list", "favorites"}, {"index", -2}}), "There is no entry at that position.");
  EXPECT_EQ(fails("remove", {{"list", "favorites"}}), "'index'");
  EXPECT_FALSE(fails("remove", {{"list", "favorites"}, {"index", "one"}}).empty());
  EXPECT_EQ(fakes.data["favorites"].size(), 1u);
  run("remove", {{"list", "favorites"}, {"index", 0.9}});  // truncated toward zero
  EXPECT_TRUE(fakes.data["favorites"].empty());
  ojson before = fakes.data;
  // A list that entries cannot be removed from is ignored without an error, and the data stays the
  // same in memory and on disk.
  EXPECT_EQ(run("remove", {{"list", "devices"}, {"index", 0}}), ojson::object());
  EXPECT_EQ(fakes.data, before);
  EXPECT_EQ(fakes.on_disk(), before);
  EXPECT_EQ(fails("remove", json::object()), "'list'");
}

TEST_F(Actions, SearchImportExport) {
  // Blanks and line ends around the search text are trimmed before the lookup.
  EXPECT_EQ(run("search", {{"text", "  Paris \n"}})["name"], "Paris");
  EXPECT_EQ(fails("search", json::object()), "'text'");
  const std::string gpx =
      R"(<gpx xmlns="http://www.topografix.com/GPX/1/1"><wpt lat="1" lon="2"/><wpt lat="3" lon="4"/></gpx>)";
  EXPECT_EQ(run("import", {{"text", gpx}}).dump(), R"({"points":[[1.0,2.0],[3.0,4.0]]})");
  // Empty text is not the same failure as no text: it gets past the key check and then fails as a
  // file that cannot be read.
  EXPECT_FALSE(fails("import", {{"text", ""}}).empty());
  EXPECT_EQ(fails("import", json::object()), "'text'");
  std::string kml = run("export", {{"path", {{1, 2}}}, {"kind", "kml"}})["text"];
  EXPECT_NE(kml.find(zelvor::KML_NAMESPACE), std::string::npos) << kml;
  // Any kind other than "kml" gives GPX, so an unknown kind is not an error.
  std::string other = run("export", {{"path", {{1, 2}}}, {"kind", "other"}})["text"];
  EXPECT_NE(other.find(zelvor::GPX_NAMESPACE), std::string::npos) << other;
  EXPECT_EQ(fails("export", {{"path", {{1, 2}}}}), "'kind'");
}

TEST_F(Actions, ConnectResetQuit) {
  EXPECT_EQ(fails("connect", json::object()), "'keys'");
  EXPECT_EQ(fails("connect", {{"keys", json::array()}}), "Tick at least one phone.");
  // The entry that is not text is dropped without an error, and the other keys keep their order.
  run("connect", {{"keys", {"android|S1|usb", 5, "ios|U|wifi"}}});
  EXPECT_EQ(fakes.last_keys, (std::vector<std::string>{"android|S1|usb", "ios|U|wifi"}));
  EXPECT_EQ(run("reset")["message"], "Real location restored. Check Maps.");
  // The body is an array because quit reads no key from it.
  ojson q = run("quit", json::array());
  EXPECT_EQ(
      q.dump(),
      R"({"message":"No phone is connected, so nothing was changed. Connect the phone, then press Restore."})");
  // The reply can come before the shutdown does, so this waits for it, up to 500 times 10 ms or
  // five seconds. It leaves the loop as soon as the counter moves.
  for (int i = 0; i < 500 && fakes.shutdowns.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(fakes.shutdowns.load(), 1);
}

TEST_F(Actions, SetUpActionsWrapTheirOperationsResult) {
  // Each set-up action calls one operation of the host, reads no body key but android_wifi's, and wraps the
  // result in its reply object.
  const json any_body = {{"x", 1}};
  struct Case {
    std::string action, call, reply;
  };
  for (const Case& c : std::vector<Case>{
           {"driver", "driver_state", R"({"ok":false,"state":"stopped"})"},
           {"driver_install", "install_driver", R"({"message":"installed"})"},
           {"network", "public_networks", R"({"public":["Home","Café"]})"},
           {"network_fix", "make_networks_private", R"({"message":"made private"})"},
           {"health", "health", R"({"rows":[["Driver","ok",true]]})"},
           {"pair_wifi", "pair_wifi", R"({"message":"A: Wi-Fi ready. B: failed."})"},
           {"devmode", "reveal_developer_mode", R"({"message":"revealed"})"},
           {"android_wifi", "android_wifi: 1.2.3.4:5| 12 ", R"({"message":"adb output"})"},
       }) {
    // Address and code carry blanks on purpose: the recorded call must hold them unchanged, so
    // this action trims nothing.
    json body = c.action == "android_wifi" ? json{{"address", " 1.2.3.4:5"}, {"code", " 12 "}} : any_body;
    EXPECT_EQ(run(c.action, body).dump(), c.reply) << c.action;
    EXPECT_EQ(fakes.calls.back(), c.call) << c.action;
  }
  // The "ok" flag follows the state's text: it is true for "ok" and false for "stopped" in the
  // table above.
  fakes.rig.host.driver = "ok";
  EXPECT_EQ(run("driver").dump(), R"({"ok":true,"state":"ok"})");
  fakes.rig.host.pairings = {"Only one."};
  EXPECT_EQ(run("pair_wifi")["message"], "Only one.");
  // No pairing results give an empty message rather than a failure.
  fakes.rig.host.pairings = {};
  EXPECT_EQ(run("pair_wifi")["message"], "");

  // android_wifi: the address is required; a missing code is the empty text, any other value its text form.
  fakes.calls.clear();
  EXPECT_EQ(fails("android_wifi", json::object()), "'address'");
  EXPECT_EQ(fails("android_wifi", {{"code", "1"}}), "'address'");
  // The missing address was noticed before the host was called, so nothing was recorded.
  EXPECT_TRUE(fakes.calls.empty());
  run("android_wifi", {{"address", "a:1"}});
  EXPECT_EQ(fakes.calls.back(), "android_wifi:a:1|");
  run("android_wifi", {{"address", 5}, {"code", 123456}});
  EXPECT_EQ(fakes.calls.back(), "android_wifi:5|123456");
  // A null code is a value and becomes the text "None", whereas a code left out becomes empty text
  // as above.
  run("android_wifi", {{"address", "a:1"}, {"code", nullptr}});
  EXPECT_EQ(fakes.calls.back(), "android_wifi:a:1|None");
}

TEST_F(Actions, ScanGoesToTheHost) {
  EXPECT_EQ(run("scan").dump(), R"({"devices":[]})");
  fakes.rig.host.devices = ojson::array({ojson{{"key", "android|S1|usb"}}});
  EXPECT_EQ(run("scan")["devices"][0]["key"], "android|S1|usb");
}

TEST(ActionHelpers, CutCountsCharactersNotBytes) {
  EXPECT_EQ(zelvor::cut("abc", 2), "ab");
  EXPECT_EQ(zelvor::cut("abc", 5), "abc");
  // The first two characters take 2 and 4 bytes, so the result is 6 bytes long and no character is
  // split.
  EXPECT_EQ(zelvor::cut("\xc3\xa9\xf0\x9f\x98\x80x", 2), "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(zelvor::cut("", 0), "");
}

TEST(ActionHelpers, TextFormOfValues) {
  EXPECT_EQ(zelvor::as_text("x"), "x");
  EXPECT_EQ(zelvor::as_text(5), "5");
  // Truth values and null use the spelling "True" and "None", not the json words; lists keep the
  // compact json form, as the last line shows.
  EXPECT_EQ(zelvor::as_text(true), "True");
  EXPECT_EQ(zelvor::as_text(nullptr), "None");
  EXPECT_EQ(zelvor::as_text(json::array({1, 2})), "[1,2]");
}

}  // namespace
