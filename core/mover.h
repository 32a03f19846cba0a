#pragma once
// The movement engine: the one simulated position and everything that moves it (teleport, routes,
// joystick, the daily schedule and its quarter-second loop). Every new position leaves through its sink.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/geo.h"
#include "platform/stop_signal.h"

namespace zelvor {

class Store;

inline constexpr double JOYSTICK_HOLD = 0.8;  // s a joystick call keeps moving
inline constexpr double LOOP_PERIOD = 0.25;   // s between passes of the movement loop
inline constexpr double STEP_CAP = 2.0;       // s of motion one pass may give at most
inline constexpr const char* ROUTE_MESSAGE = "A route needs two different points.";
inline constexpr const char* SPEED_MESSAGE = "Speed must be between 0.5 and 1000 km/h.";
inline constexpr const char* JOYSTICK_MESSAGE = "Teleport somewhere first, then use the joystick.";

// What a route does at its end: stop, turn back, or start over.
enum class Loop { once, bounce, repeat };

// What moves the position now. The text forms (mode_name) are what the page shows.
enum class MoveMode { idle, route, joystick };
const char* mode_name(MoveMode mode);

// The engine's movement status at one moment (the page's "move").
struct MoveStatus {
  MoveMode mode = MoveMode::idle;
  std::optional<Point> position;
  bool paused = false;
  double travelled = 0.0;  // metres
  double total = 0.0;      // metres
};

// Where the engine's positions go (the link table in the application). Called with the engine's lock held.
class PositionSink {
 public:
  virtual void send(const Point& point) = 0;

 protected:
  ~PositionSink() = default;
};

// A schedule item's identity for the once-a-day rule: time, name and the point's two values.
using ScheduleKey = std::tuple<std::string, std::string, std::string, std::string>;

class Mover {
 public:
  using Clock = std::function<double()>;      // wall-clock seconds since the epoch
  using Random = std::function<double()>;     // uniform in [0, 1)
  using Sleep = std::function<void(double)>;  // seconds; empty: a pause that a stop request ends
  using Log = std::function<void(const std::string&)>;

  // Sends nothing and starts no thread. The defaults are the system clock, a seeded generator, a real
  // pause that a stop request ends at once, and one line on standard output.
  Mover(PositionSink& sink, Store& store, Clock clock = {}, Random random = {}, Sleep sleep = {},
        Log log = {});

  // Sends `point` (range-checked) at once. Ends route and joystick.
  void teleport(const Point& point);
  // Moves along `path` (each point range-checked) at `speed` km/h, sending its first point at once.
  void start_route(const Path& path, double speed, Loop loop = Loop::once, bool natural = false);
  // Moves toward `bearing` degrees (any finite value, taken modulo 360) at `speed` km/h (finite, held to 0.5
  // to 1000) for JOYSTICK_HOLD seconds. Needs a position.
  void joystick(double bearing, double speed);
  // Releases the stick: the position stays where it is. Needs a position.
  void release_joystick();
  void pause();
  void stop();
  // stop, and forget the position; sends nothing (telling the phones is the link side's business).
  void clear();
  // One time step of `seconds`; `now` absent or zero means the current time.
  void tick(double seconds, std::optional<double> now = std::nullopt);
  // Copies of the five values, taken under the lock.
  MoveStatus status();

  // A copy taken under the lock.
  std::optional<Point> position();

  // Runs every schedule item due in the local minute of `now` that has not run on that local day.
  void run_schedule(std::optional<double> now = std::nullopt);
  // The movement thread's body: every 0.25 s the schedule, then one step (capped at 2.0 s, never below 0),
  // until `stop` is requested; the request ends the pause between passes at once.
  void run_forever(const platform::StopSignal& stop);
  // The same loop for as long as `more()` says so (checked before each pass) and no stop is requested.
  void run_loop(const std::function<bool()>& more, const platform::StopSignal* stop = nullptr);

  // Guards every movement field; the sink is called while it is held. Lock order: the link table's lock,
  // then this, then a link's write lock.
  std::recursive_mutex lock;
  // Schedule key -> local day ("%Y-%m-%d") on which it last ran; the loop thread's alone.
  std::map<ScheduleKey, std::string> fired;

 private:
  void say(const std::string& line);

  PositionSink& sink_;
  Store& store_;
  Clock clock_;
  Random random_;
  Sleep sleep_;
  Log log_;

  std::optional<Point> position_;
  MoveMode mode_ = MoveMode::idle;
  Path path_;
  std::vector<double> cumulative_;  // running segment lengths of path_, for point_at in O(log n)
  Path back_path_;                  // a bounce route's other direction, with its running lengths
  std::vector<double> back_cumulative_;
  double total_ = 0.0;
  double travelled_ = 0.0;
  double speed_ = 5.0;
  Loop loop_ = Loop::once;
  bool natural_ = false;
  bool paused_ = false;
  double rest_until_ = 0.0;
  double bearing_ = 0.0;
  double joy_speed_ = 5.0;
  double joy_until_ = 0.0;

  std::set<std::string> reported_;  // unreadable schedule items already told, by their text
};

}  // namespace zelvor
