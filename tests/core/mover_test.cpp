/*
 * Drives the movement engine by hand and checks what it sends and what status() reports. A fixture
 * test starts a teleport, a route or the joystick, calls tick with a length in seconds and a
 * moment, and compares the last sent point with what the geometry functions give for the same
 * distance. The length says how far to move; the moment decides whether a joystick hold or a rest
 * is over. The ways of moving share one position, one lock and one pause flag, so several tests
 * switch between them midway. The last test runs the real loop in a thread beside requests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <mutex>
#include <thread>

#include "engine_fixture.h"
#include "platform/error.h"

using nlohmann::json;
using nlohmann::ordered_json;
using zelvor::Path;
using zelvor::Point;
using zelvor::testing::TempFolder;

namespace {

// B lies 0.01 degrees east of A and C 0.01 degrees north of B, so AB and BC are about 1112 m and
// CA closes the triangle.
const Point A{0, 0}, B{0, 0.01}, C{0.01, 0.01};
const double AB = zelvor::distance(A, B), BC = zelvor::distance(B, C), CA = zelvor::distance(C, A);

Path points(const Path& p) { return p; }

// Returns kind and message together, or "passed", so a table can state the complete outcome as one
// text.
std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const zelvor::Error& e) {
    return std::string(kind_text(e.kind())) + ": " + e.what();
  }
  return "passed";
}

void expect_near(const Point& got, const Point& want) {
  // 1e-9 degrees is about 0.1 mm on the ground: room for rounding, not for a wrong step.
  EXPECT_NEAR(got[0], want[0], 1e-9);
  EXPECT_NEAR(got[1], want[1], 1e-9);
}

// Routes below run at 100 km/h; a tick of secs(m) seconds covers m metres.
constexpr double KMH = 100;
// KMH / 3.6 is about 27.8 m/s, so AB takes about 40 s.
double secs(double metres) { return metres / (KMH / 3.6); }

// Shares its name with the engine's class, so tests that build an engine of their own write
// zelvor::Mover. A new fixture is made for each test, with its own store folder and clock.
class Mover : public EngineFixture, public testing::Test {
 protected:
  zelvor::MoveMode mode() { return mover.status().mode; }
  double route_total() { return mover.status().total; }
};

}  // namespace

TEST_F(Mover, NewEngineIsIdle) {
  auto s = mover.status();
  EXPECT_EQ(s.mode, zelvor::MoveMode::idle);
  EXPECT_FALSE(s.position);
  EXPECT_FALSE(s.paused);
  EXPECT_EQ(s.travelled, 0.0);
  EXPECT_EQ(s.total, 0.0);
  EXPECT_TRUE(sent.empty());
}

TEST_F(Mover, TeleportChecksSetsIdleAndSends) {
  mover.teleport(Point{48.85, 2.35});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (Point{48.85, 2.35}));
  EXPECT_EQ(mover.status().position, (std::optional<Point>{{48.85, 2.35}}));
  const std::string range = std::string("ValueError: ") + zelvor::RANGE_MESSAGE;
  EXPECT_EQ(failure([&] { mover.teleport(Point{91, 0}); }), range);
  // NaN compares false with both limits, so a check that merely asks whether a value lies outside
  // them would let it through.
  EXPECT_EQ(failure([&] { mover.teleport(Point{NAN, 0}); }), range);
  EXPECT_EQ(failure([&] { mover.teleport(Point{0, NAN}); }), range);
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(mover.position(), (Point{48.85, 2.35}));
}

// The path is judged before the speed, and repeated points do not count: {A, A} is no route but
// {A, A, B} is. The speed limits 0.5 and 1000 km/h are themselves allowed.
TEST_F(Mover, RouteChecks) {
  const std::string route = std::string("ValueError: ") + zelvor::ROUTE_MESSAGE;
  const std::string speed = std::string("ValueError: ") + zelvor::SPEED_MESSAGE;
  struct Case {
    Path path;
    double speed;
    std::string expect;
  } cases[] = {
      {{A}, 5, route},       {{A, A}, 5, route},      {{}, 5, route},
      {{A}, 5000, route},  // the route sentence comes first
      {{A, B}, 0.49, speed}, {{A, B}, 1000.1, speed}, {{A, B}, NAN, speed},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure([&] { mover.start_route(points(c.path), c.speed); }), c.expect);
  // The bad point is the second one, yet nothing may be sent: the whole path is checked before the
  // first point goes out.
  EXPECT_EQ(failure([&] {
              mover.start_route(Path{{0, 0}, {100, 0}}, 5);
            }),
            std::string("ValueError: ") + zelvor::RANGE_MESSAGE);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(mode(), zelvor::MoveMode::idle);
  EXPECT_NO_THROW(mover.start_route(points({A, A, B}), 0.5));
  EXPECT_NO_THROW(mover.start_route(points({A, B}), 1000));
}

TEST_F(Mover, StartRouteSendsFirstPointAtOnce) {
  // Sets the pause flag while idle, so the test can see that starting a route clears it.
  mover.pause();
  mover.start_route(points({A, B, C}), 5, zelvor::Loop::bounce, true);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], A);
  auto s = mover.status();
  EXPECT_EQ(s.mode, zelvor::MoveMode::route);
  EXPECT_EQ(s.paused, false);
  EXPECT_EQ(s.travelled, 0.0);
  EXPECT_DOUBLE_EQ(s.total, AB + BC);
}

TEST_F(Mover, JoystickConversions) {
  // Without a known position there is nothing to move from, so both joystick calls are refused
  // until the teleport below.
  EXPECT_EQ(failure([&] { mover.joystick(90, 5); }),
            std::string("RuntimeError: ") + zelvor::JOYSTICK_MESSAGE);
  EXPECT_EQ(failure([&] { mover.release_joystick(); }),
            std::string("RuntimeError: ") + zelvor::JOYSTICK_MESSAGE);
  mover.teleport(A);
  // The stick is seen through the step it makes: a half-second tick covers want_speed / 3.6 / 2 metres
  // toward want_bearing.
  auto step_of = [&](double want_bearing, double want_speed) {
    Point from = sent.back();
    // The moment is the same as when the stick was set, so the hold cannot run out here. At 5 km/h
    // the step is 5 / 3.6 / 2, about 0.69 m.
    mover.tick(0.5, now);
    ASSERT_EQ(mode(), zelvor::MoveMode::joystick);
    expect_near(sent.back(), zelvor::offset(from, want_bearing, want_speed / 3.6 / 2));
  };
  struct Case {
    double bearing, speed;
    double want_bearing, want_speed;
  } cases[] = {{-90, 5, 270, 5},     {725, 5, 5, 5},    {360, 0, 0, 0.5},
               {1e17, 5, 280, 5},  // too large to turn into radians as it is: 1e17 = 280 modulo 360
               {45, 5000, 45, 1000}, {0, 12.5, 0, 12.5}};
  for (const auto& c : cases) {
    const std::size_t before = sent.size();
    mover.joystick(c.bearing, c.speed);
    EXPECT_EQ(sent.size(), before) << "the joystick itself moves nothing";
    EXPECT_EQ(mode(), zelvor::MoveMode::joystick);
    SCOPED_TRACE(c.bearing);
    step_of(c.want_bearing, c.want_speed);
  }
  // Values that are not finite numbers change nothing: the stick keeps its last direction and speed.
  struct Bad {
    double bearing, speed;
    std::string kind;
  } bads[] = {{INFINITY, 5, "ValueError"},
              {NAN, 5, "ValueError"},
              {10, -INFINITY, "ValueError"},
              {10, NAN, "ValueError"}};
  for (const auto& bad : bads) {
    std::string got = failure([&] { mover.joystick(bad.bearing, bad.speed); });
    EXPECT_EQ(got.substr(0, got.find(':')), bad.kind) << bad.bearing << " " << bad.speed;
    SCOPED_TRACE(bad.bearing);
    // Bearing 0 at 12.5 km/h is the last row of the table above; a new last row there needs new
    // numbers here.
    step_of(0, 12.5);
  }
  mover.release_joystick();
  EXPECT_EQ(mode(), zelvor::MoveMode::idle);
  const std::size_t before = sent.size();
  mover.tick(0.5, now);
  EXPECT_EQ(sent.size(), before) << "a released stick moves nothing";
}

TEST_F(Mover, JoystickHoldsForItsTimeInclusive) {
  mover.teleport(A);
  mover.joystick(90, 36);  // 10 m/s east
  const double until = now + zelvor::JOYSTICK_HOLD;
  // 10 m/s for 0.25 s gives the 2.5 m expected below. The hold's last moment still moves.
  mover.tick(0.25, until);
  ASSERT_EQ(sent.size(), 2u);
  expect_near(sent[1], zelvor::offset(A, 90, 2.5));
  // nextafter gives the smallest later time a double can hold: one such step past the hold, the
  // stick lets go and the position stays.
  mover.tick(0.25, std::nextafter(until, 1e18));
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_EQ(mode(), zelvor::MoveMode::idle);
  EXPECT_EQ(mover.position(), sent[1]);
}

// Pause holds routes, not the stick: at 3.6 km/h one second moves 1 m although the flag is set.
// The stick replaces the route for good, so neither its release nor a second pause(), which lifts
// the pause, brings the route back.
TEST_F(Mover, JoystickMovesWhilePausedAndEndsARoute) {
  mover.start_route(points({A, B}), 5);
  mover.pause();
  mover.joystick(0, 3.6);
  mover.tick(1.0, now);
  ASSERT_EQ(sent.size(), 2u);
  expect_near(sent[1], zelvor::offset(A, 0, 1.0));
  now += 1;
  mover.tick(0.25, now);  // the stick has let go
  EXPECT_EQ(mode(), zelvor::MoveMode::idle);
  mover.pause();
  mover.tick(0.25, now);
  EXPECT_EQ(sent.size(), 2u) << "the route does not come back";
}

// A moment of 0.0, or none at all, makes tick ask the engine's clock. Half a second after the
// joystick call is still inside the hold, a full second is past it.
TEST_F(Mover, ZeroNowMeansTheClock) {
  mover.teleport(A);
  mover.joystick(90, 5);
  now += 0.5;
  mover.tick(0.1, 0.0);
  EXPECT_EQ(sent.size(), 2u);
  now += 0.5;  // past the stick's hold by the clock
  mover.tick(0.1);
  EXPECT_EQ(mode(), zelvor::MoveMode::idle);
  EXPECT_EQ(sent.size(), 2u);
}

TEST_F(Mover, OnceRouteStopsAtTheEnd) {
  mover.start_route(points({A, B, C}), KMH);
  mover.tick(secs(AB / 2), now);
  expect_near(sent.back(), zelvor::point_at({A, B, C}, AB / 2));
  mover.tick(secs(AB / 2), now);
  expect_near(sent.back(), B);
  // The step is far longer than what is left, so the end point is sent and the surplus is dropped.
  // With the start point that makes four sends.
  mover.tick(secs(10 * AB), now);  // far past C
  ASSERT_EQ(sent.size(), 4u);
  expect_near(sent.back(), C);
  auto s = mover.status();
  EXPECT_EQ(s.mode, zelvor::MoveMode::idle);
  EXPECT_EQ(s.travelled, s.total);
  mover.tick(secs(1), now);
  EXPECT_EQ(sent.size(), 4u);
}

// Two steps of 0.6 make 1.2 of the length. The surplus 0.2 is not carried into the way back: the
// turning point itself is sent and travelled starts again at 0 on the reversed path.
TEST_F(Mover, BounceRouteTurnsAtBothEnds) {
  double total = AB + BC;
  mover.start_route(points({A, B, C}), KMH, zelvor::Loop::bounce);
  const double step = secs(total * 0.6);
  mover.tick(step, now);
  mover.tick(step, now);  // passes C: sends C, turns
  ASSERT_EQ(sent.size(), 3u);
  expect_near(sent.back(), C);
  EXPECT_EQ(mover.status().travelled, 0.0);
  EXPECT_DOUBLE_EQ(route_total(), total);
  mover.tick(step, now);  // walks back from C
  expect_near(sent.back(), zelvor::point_at({C, B, A}, total * 0.6));
  mover.tick(step, now);  // passes A
  expect_near(sent.back(), A);
  EXPECT_EQ(mode(), zelvor::MoveMode::route);
  mover.tick(step, now);  // forward again from A
  expect_near(sent.back(), zelvor::point_at({A, B, C}, total * 0.6));
  EXPECT_DOUBLE_EQ(route_total(), total);
}

// The first lap ends at C, not at A. Only then is the leg from C to A added: total grows by CA,
// while travelled stays at AB + BC, so the next tick goes on along the new leg.
TEST_F(Mover, RepeatingOpenRouteClosesOnce) {
  double total = AB + BC;
  mover.start_route(points({A, B, C}), KMH, zelvor::Loop::repeat);
  mover.tick(secs(total + 1), now);  // passes C
  expect_near(sent.back(), C);
  auto s = mover.status();
  EXPECT_DOUBLE_EQ(s.travelled, total);
  EXPECT_DOUBLE_EQ(s.total, total + CA);
  mover.tick(secs(CA / 2), now);  // halfway along the closing leg
  expect_near(sent.back(), zelvor::point_at({A, B, C, A}, total + CA / 2));
  // CA / 2 + CA is more than the closing leg, so this tick ends the lap at A and travelled returns
  // to 0.
  mover.tick(secs(CA), now);  // passes A
  expect_near(sent.back(), A);
  EXPECT_EQ(mover.status().travelled, 0.0);
  mover.tick(secs(total + CA / 2), now);  // the next lap walks the closed route from A again
  expect_near(sent.back(), zelvor::point_at({A, B, C, A}, total + CA / 2));
  // Two more complete laps, each step 1 m longer than the closed route, to show that the leg is
  // not added again.
  mover.tick(secs(total + CA + 1), now);
  mover.tick(secs(total + CA + 1), now);
  EXPECT_DOUBLE_EQ(route_total(), total + CA) << "nothing more is appended";
}

// The last point equals the first, so the lap ends where it began and travelled returns to 0 at
// once.
TEST_F(Mover, RepeatingClosedRouteStartsAgain) {
  mover.start_route(points({A, B, A}), KMH, zelvor::Loop::repeat);
  mover.tick(secs(2 * AB + 1), now);
  expect_near(sent.back(), A);
  EXPECT_EQ(mover.status().travelled, 0.0);
  EXPECT_DOUBLE_EQ(route_total(), 2 * AB) << "a closed route gets no closing leg";
  mover.tick(secs(AB / 2), now);
  expect_near(sent.back(), zelvor::point_at({A, B, A}, AB / 2));
}

TEST_F(Mover, PauseHoldsAndResumes) {
  mover.start_route(points({A, B}), KMH);
  mover.tick(secs(AB / 4), now);
  double at = mover.status().travelled;
  mover.pause();
  mover.tick(1, now);
  mover.tick(1, now);
  EXPECT_EQ(sent.size(), 2u);
  // Time spent paused is not made up later: the tick after resuming covers just its own quarter of
  // AB.
  EXPECT_EQ(mover.status().travelled, at);
  mover.pause();
  mover.tick(secs(AB / 4), now);
  EXPECT_EQ(sent.size(), 3u);
  EXPECT_DOUBLE_EQ(mover.status().travelled, 2 * at);
}

// At 36 km/h a one-second tick covers 10 m before the factor. The draws come in a fixed order: the
// speed factor, the chance of a rest and, if a rest starts, its length.
TEST_F(Mover, NaturalVariesSpeedAndRests) {
  mover.start_route(points({A, B}), 36, zelvor::Loop::once, true);
  // factor 0.85 + 0.3 * 0 = 0.85; no rest (0.9 >= 1/60)
  randoms = {0.0, 0.9};
  mover.tick(1, now);
  EXPECT_DOUBLE_EQ(mover.status().travelled, 8.5);
  // factor 1.15 (near 1); rest starts (0.001 < 1/60), length 2 + 4 * 0.5 = 4 s; this tick still moves
  randoms = {std::nextafter(1.0, 0.0), 0.001, 0.5};
  mover.tick(1, now);
  EXPECT_NEAR(mover.status().travelled, 8.5 + 11.5, 1e-9);
  EXPECT_EQ(sent.size(), 3u);
  int before = draws;
  // The rest lasts until now + 4, that moment excluded.
  for (double t : {now, now + 1, now + 3.999, std::nextafter(now + 4, 0.0)}) mover.tick(1, t);
  EXPECT_EQ(sent.size(), 3u) << "resting";
  EXPECT_EQ(draws, before) << "a rest draws nothing";
  // The script is empty by now, so the draws are 0.5: factor 1.0, and no new rest because 0.5 is
  // above 1/60.
  mover.tick(1, now + 4);
  EXPECT_EQ(sent.size(), 4u);
}

TEST_F(Mover, NaturalOffDrawsNothing) {
  mover.start_route(points({A, B}), 36);
  mover.tick(1, now);
  EXPECT_EQ(draws, 0);
  EXPECT_DOUBLE_EQ(mover.status().travelled, 10);
}

// A teleport ends the movement but leaves the pause flag and the route's figures; the next
// start_route resets the flag.
TEST_F(Mover, TeleportDuringPausedRouteAndNextStart) {
  mover.start_route(points({A, B}), 5);
  mover.pause();
  mover.teleport(C);
  auto s = mover.status();
  EXPECT_EQ(s.mode, zelvor::MoveMode::idle);
  EXPECT_EQ(s.paused, true);
  EXPECT_GT(s.total, 0) << "route fields survive a teleport";
  mover.start_route(points({A, B}), 5);
  EXPECT_EQ(mover.status().paused, false);
}

// stop() ends the movement and the pause but keeps the position. clear() forgets the position as
// well, so the joystick is refused again; neither sends anything.
TEST_F(Mover, StopAndClear) {
  mover.start_route(points({A, B}), 5);
  mover.pause();
  mover.stop();
  EXPECT_EQ(mover.status().mode, zelvor::MoveMode::idle);
  EXPECT_EQ(mover.status().paused, false);
  EXPECT_EQ(mover.position(), A);
  mover.clear();
  auto s = mover.status();
  EXPECT_EQ(s.mode, zelvor::MoveMode::idle);
  EXPECT_FALSE(s.position);
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(failure([&] { mover.joystick(0, 5); }), std::string("RuntimeError: ") + zelvor::JOYSTICK_MESSAGE);
}

// The position is stored before the sink is called, so it holds even when sending throws, and the
// error still reaches the caller.
TEST_F(Mover, SendFailureKeepsTheNewState) {
  int calls = 0;
  zelvor::fakes::FunctionSink failing_sink{[&](const Point&) {
    ++calls;
    throw zelvor::runtime_error("pipe closed");
  }};
  zelvor::Mover failing(failing_sink, store, [this] { return now; });
  EXPECT_EQ(failure([&] { failing.teleport(A); }), "RuntimeError: pipe closed");
  EXPECT_EQ(failing.position(), A);
  // The lock was released on the way out.
  std::thread other([&] { EXPECT_EQ(failing.status().mode, zelvor::MoveMode::idle); });
  other.join();
  EXPECT_EQ(calls, 1);
}

TEST_F(Mover, SendRunsUnderTheLock) {
  // True means the probe got the lock. It starts as true so that the test also fails if the sink
  // is never called.
  bool held_elsewhere = true;
  zelvor::Mover* self = nullptr;
  zelvor::fakes::FunctionSink m_sink{[&](const Point&) {
    std::thread probe([&] {
      held_elsewhere = self->lock.try_lock();
      if (held_elsewhere) self->lock.unlock();
    });
    probe.join();
  }};
  zelvor::Mover m(m_sink, store);
  // The sink captures the pointer before the engine exists, so it must be set before the first
  // send.
  self = &m;
  m.teleport(A);
  EXPECT_FALSE(held_elsewhere);
}

// A NaN step would give a NaN position; the tick throws instead and nothing goes out.
TEST_F(Mover, NonFiniteStepSendsNothing) {
  mover.teleport(A);
  mover.joystick(0, 5);
  EXPECT_EQ(failure([&] { mover.tick(NAN, now); }).rfind("ValueError: ", 0), 0u);
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(Mover, TickMatchesTheWalkOnALongRoute) {
  Path route;
  for (int i = 0; i < 500; ++i) route.push_back({std::sin(i * 0.1) * 0.01, i * 0.0001});
  route.push_back(route.back());  // a repeated point
  route.push_back({0.02, 0.05});
  mover.start_route(points(route), 50, zelvor::Loop::repeat);
  // The first lap walks `route`, later laps the same points closed back to the start: along the closed
  // route the distance travelled gives the position in every lap.
  Path closed = route;
  closed.push_back(route.front());
  for (int i = 0; i < 400; ++i) {
    // At 50 km/h a tick covers about 9.7 m, close to the spacing of the points, so steps end at
    // many different places within segments.
    mover.tick(0.7, now);
    auto s = mover.status();
    expect_near(sent.back(), zelvor::point_at(closed, s.travelled));
  }
}

TEST(MoverThreads, LoopAndRequestsShareTheEngine) {
  TempFolder dir;
  zelvor::Store store(dir / "data.json");
  // The loop thread moves this clock forward in its sleep callback while requests on the main
  // thread may read it.
  std::atomic<double> clock{1e9};
  std::mutex sent_mutex;
  std::vector<Point> got;
  std::vector<std::string> lines;
  zelvor::fakes::FunctionSink mover_sink{[&](const Point& p) {
    // Points arrive from both threads: ticks from the loop, first points and teleports from the
    // requests.
    std::lock_guard g(sent_mutex);
    got.push_back(p);
  }};
  zelvor::Mover mover(
      mover_sink, store, [&] { return clock.load(); }, {},
      [&](double s) {
        clock = clock + s;
        std::this_thread::yield();
      },
      [&](const std::string& l) { lines.push_back(l); });
  mover.teleport(A);
  std::atomic<int> passes{0};
  // run_loop asks this callback whether to go on. The count also tells the main thread when to
  // stop sending requests.
  std::thread loop([&] { mover.run_loop([&] { return passes++ < 3000; }); });
  for (int i = 0; passes < 3000 && i < 100000; ++i) {
    switch (i % 5) {
      case 0:
        // i is a multiple of 5 here, so its parity alternates: 0 repeats, 5 bounces, 10 repeats.
        // Natural movement is on, so rests and speed changes are mixed in.
        mover.start_route(points({A, B, C}), 500, i % 2 ? zelvor::Loop::bounce : zelvor::Loop::repeat, true);
        break;
      case 1:
        mover.joystick(i * 7, 40);
        break;
      case 2:
        mover.pause();
        break;
      case 3:
        EXPECT_TRUE(mover.status().position);
        break;
      case 4:
        mover.teleport(C);
        break;
    }
  }
  // The log lines have no mutex of their own, so they are read after the loop thread has ended.
  loop.join();
  EXPECT_TRUE(lines.empty()) << lines.front();
  std::lock_guard g(sent_mutex);
  EXPECT_GT(got.size(), 1u);
  for (const auto& p : got) {
    ASSERT_TRUE(std::isfinite(p[0]) && std::isfinite(p[1]));
    // The triangle lies within 0.01 degrees of the origin; 0.1 leaves room for the joystick's
    // drift but catches a position mixed from two states.
    EXPECT_TRUE(p[0] >= -0.1 && p[0] <= 0.1 && p[1] >= -0.1 && p[1] <= 0.1) << p[0] << " " << p[1];
  }
}
