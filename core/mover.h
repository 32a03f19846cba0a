#pragma once
// The movement engine: the one simulated position and everything that moves it (teleport, routes,
// joystick, the daily schedule and its quarter-second loop). Every new position leaves through `send`.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/geo.h"

namespace zelvor {

class Store;

inline constexpr double JOYSTICK_HOLD = 0.8;  // s a joystick call keeps moving
inline constexpr double LOOP_PERIOD = 0.25;   // s between passes of the movement loop
inline constexpr double STEP_CAP = 2.0;       // s of motion one pass may give at most
inline constexpr const char* ROUTE_MESSAGE = "A route needs two different points.";
inline constexpr const char* SPEED_MESSAGE = "Speed must be between 0.5 and 1000 km/h.";
inline constexpr const char* JOYSTICK_MESSAGE = "Teleport somewhere first, then use the joystick.";

// A schedule item's identity for the once-a-day rule: time, name and the point's two values.
using ScheduleKey = std::tuple<std::string, std::string, std::string, std::string>;

class Mover {
 public:
  using Send = std::function<void(const Point&)>;
  using Clock = std::function<double()>;       // wall-clock seconds since the epoch
  using Random = std::function<double()>;      // uniform in [0, 1)
  using Sleep = std::function<void(double)>;   // seconds
  using Log = std::function<void(const std::string&)>;

  // Sends nothing and starts no thread. The defaults are the system clock, a seeded generator, a real
  // sleep and one line on standard output.
  Mover(Send send, Store& store, Clock clock = {}, Random random = {}, Sleep sleep = {}, Log log = {});

  // `point` is a sequence of exactly two values, checked with check_point. Ends route and joystick.
  void teleport(const nlohmann::json& point);
  void teleport(const Point& point);
  // `path`: sequence of points; `speed` in km/h (numeric text accepted); `loop` "once", "bounce", anything
  // else repeats (non-text values too); `natural` by its truth value.
  void start_route(const nlohmann::json& path, const nlohmann::json& speed, const nlohmann::json& loop = "once",
                   const nlohmann::json& natural = false);
  // The same for points already in hand (each still checked).
  void start_path(const Path& path, double speed, const std::string& loop = "once", bool natural = false);
  // A null bearing releases the stick. Bearing and speed must be finite numbers (or numeric text).
  void joystick(const nlohmann::json& bearing, const nlohmann::json& speed);
  void pause();
  void stop();
  // stop, and forget the position; sends nothing (telling the phones is the link side's business).
  void clear();
  // One time step of `seconds`; `now` absent or zero means the current time.
  void tick(double seconds, std::optional<double> now = std::nullopt);
  // {"mode", "position", "paused", "travelled", "total"}
  nlohmann::ordered_json status();

  // Copies taken under the lock.
  std::optional<Point> position();
  std::string mode();
  Path path();
  double rest_until();
  double joy_until();
  double bearing();
  double joy_speed();

  // Runs every schedule item due in the local minute of `now` that has not run on that local day.
  void run_schedule(std::optional<double> now = std::nullopt);
  // The movement thread's body: every 0.25 s the schedule, then one step (capped at 2.0 s, never below 0).
  [[noreturn]] void run_forever();
  // The same loop for as long as `more()` says so (checked before each pass).
  void run_loop(const std::function<bool()>& more);

  // Guards every movement field; `send` is called while it is held. Lock order: the link table's lock,
  // then this, then a link's write lock.
  std::recursive_mutex lock;
  // Schedule key -> local day ("%Y-%m-%d") on which it last ran; the loop thread's alone.
  std::map<ScheduleKey, std::string> fired;

 private:
  void begin_route(Path path, double speed, std::string loop, bool natural);
  void say(const std::string& line);

  Send send_;
  Store& store_;
  Clock clock_;
  Random random_;
  Sleep sleep_;
  Log log_;

  std::optional<Point> position_;
  std::string mode_ = "idle";
  Path path_;
  std::vector<double> cumulative_;  // running segment lengths of path_, for point_at in O(log n)
  Path back_path_;                  // a bounce route's other direction, with its running lengths
  std::vector<double> back_cumulative_;
  double total_ = 0.0;
  double travelled_ = 0.0;
  double speed_ = 5.0;
  std::string loop_ = "once";
  bool natural_ = false;
  bool paused_ = false;
  double rest_until_ = 0.0;
  double bearing_ = 0.0;
  double joy_speed_ = 5.0;
  double joy_until_ = 0.0;

  std::set<std::string> reported_;  // unreadable schedule items already told, by their text
};

}  // namespace zelvor
