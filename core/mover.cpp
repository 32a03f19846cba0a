/*
 * Keeps one simulated position and moves it in time steps. teleport, start_route and joystick set
 * the mode and its fields under the lock; tick then advances a route or joystick move by the time
 * given and hands the new position to the sink. Arguments are checked before any field changes, so
 * a refused call leaves the current movement as it was.
 */
#include "core/mover.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <memory>
#include <random>

#include "platform/clock.h"
#include "platform/error.h"

namespace zelvor {

namespace {

double finite_number(double x, const char* what) {
  if (!std::isfinite(x)) throw value_error(std::string(what) + " must be a finite number.");
  return x;
}

Mover::Random default_random() {
  // Shared ownership lets copies of the returned function draw from one generator, and makes the
  // function copyable at little cost.
  auto rng = std::make_shared<std::mt19937_64>(std::random_device{}());
  // Dropping 11 of 64 bits leaves 53, the precision of a double, so the scaled result stays below
  // 1.
  return [rng] { return static_cast<double>((*rng)() >> 11) * 0x1.0p-53; };
}

void default_log(const std::string& line) { std::cout << line << std::endl; }

}  // namespace

// The sink and store are held by reference and must outlive the mover. An empty sleep is kept
// empty, unlike the other functions, which get their defaults here.
Mover::Mover(PositionSink& sink, Store& store, Clock clock, Random random, Sleep sleep, Log log)
    : sink_(sink),
      store_(store),
      clock_(clock ? std::move(clock) : Clock(platform::wall_clock)),
      random_(random ? std::move(random) : default_random()),
      sleep_(std::move(sleep)),
      log_(log ? std::move(log) : Log(default_log)) {}

void Mover::teleport(const Point& point) {
  Point p = check_point(point[0], point[1]);
  std::lock_guard guard(lock);
  mode_ = MoveMode::idle;
  position_ = p;
  sink_.send(*position_);
}

void Mover::start_route(const Path& path, double speed, Loop loop, bool natural) {
  Path points;
  points.reserve(path.size());
  for (const auto& p : path) points.push_back(check_point(p[0], p[1]));
  std::vector<double> cumulative = cumulative_lengths(points);
  double total = points.empty() ? 0.0 : cumulative.back();
  // Two equal points give a total of 0 and are refused, so an accepted route has at least one
  // segment of positive length.
  if (points.size() < 2 || !(total > 0)) throw value_error(ROUTE_MESSAGE);
  if (!(speed >= 0.5 && speed <= 1000)) throw value_error(SPEED_MESSAGE);
  std::lock_guard guard(lock);
  path_ = std::move(points);
  cumulative_ = std::move(cumulative);
  // tick builds the reversed path only when this one is empty, so a leftover would send a bounce
  // route back along the previous route.
  back_path_.clear();
  back_cumulative_.clear();
  total_ = total;
  travelled_ = 0.0;
  speed_ = speed;
  loop_ = loop;
  natural_ = natural;
  paused_ = false;
  rest_until_ = 0.0;
  mode_ = MoveMode::route;
  position_ = path_.front();
  sink_.send(*position_);
}

void Mover::release_joystick() {
  std::lock_guard guard(lock);
  if (!position_) throw runtime_error(JOYSTICK_MESSAGE);
  // Set whatever the mode was, so this ends a running route too.
  mode_ = MoveMode::idle;
}

void Mover::joystick(double bearing, double speed) {
  std::lock_guard guard(lock);
  if (!position_) throw runtime_error(JOYSTICK_MESSAGE);
  double b = std::fmod(finite_number(bearing, "The direction"), 360.0);
  // fmod keeps the sign: -90 stays -90 and becomes 270 here.
  if (b < 0) b += 360.0;
  if (b >= 360.0) b = 0.0;  // -1e-20 + 360 rounds to 360
  double s = std::min(std::max(finite_number(speed, "The speed"), 0.5), 1000.0);
  bearing_ = b;
  joy_speed_ = s;
  mode_ = MoveMode::joystick;
  // Each call renews the hold, so steady movement needs another call before it runs out.
  joy_until_ = clock_() + JOYSTICK_HOLD;
}

void Mover::pause() {
  std::lock_guard guard(lock);
  // Toggles. tick looks at the flag for routes only; joystick movement goes on regardless.
  paused_ = !paused_;
}

void Mover::stop() {
  std::lock_guard guard(lock);
  mode_ = MoveMode::idle;
  paused_ = false;
}

void Mover::clear() {
  std::lock_guard guard(lock);
  // stop takes the lock again, which works because the mutex is recursive.
  stop();
  position_.reset();
}

void Mover::tick(double seconds, std::optional<double> now_arg) {
  if (!std::isfinite(seconds)) throw value_error("The time step must be a finite number.");
  double now = now_arg && *now_arg != 0 ? *now_arg : clock_();
  std::lock_guard guard(lock);
  if (mode_ == MoveMode::joystick) {
    if (now > joy_until_) {
      mode_ = MoveMode::idle;
      return;
    }
    // Dividing km/h by 3.6 gives m/s: 36 km/h over 0.25 s is 2.5 m. The position is present here,
    // since joystick requires one and clear, which forgets it, also leaves this mode.
    Point next = offset(*position_, bearing_, joy_speed_ / 3.6 * seconds);
    position_ = next;
    sink_.send(*position_);
    return;
  }
  if (mode_ != MoveMode::route || paused_ || now < rest_until_) return;
  double step = speed_;
  if (natural_) {
    // Varies the speed between 85 and 115 percent of the set value.
    step *= 0.85 + 0.3 * random_();
    // The chance grows with the step, about one rest a minute: 0.25 s gives 1 in 240. A rest lasts
    // 2 to 6 s and begins with the next tick; this step is still taken.
    if (random_() < seconds / 60) rest_until_ = now + 2.0 + 4.0 * random_();
  }
  travelled_ += step / 3.6 * seconds;
  if (travelled_ >= total_) {
    if (loop_ == Loop::once) {
      travelled_ = total_;
      mode_ = MoveMode::idle;
    } else {
      // Distance beyond the end is dropped, so the next lap starts exactly at its first point.
      travelled_ = 0.0;
      if (loop_ == Loop::bounce) {
        // The reversed path is made once per route; later turns swap the two directions.
        if (back_path_.empty()) {
          back_path_.assign(path_.rbegin(), path_.rend());
          back_cumulative_ = cumulative_lengths(back_path_);
        }
        // The path now begins at the end just reached. total_ can stay, since both directions have
        // the same length.
        std::swap(path_, back_path_);
        std::swap(cumulative_, back_cumulative_);
      } else if (path_.front() != path_.back()) {
        // Close the loop: walk on from the end just reached back to the start.
        path_.push_back(path_.front());
        // For two points 100 m apart the sums 0, 100 become 0, 100, 200; travelled_ is then 100
        // and total_ 200. On later laps the first and last points are equal, so travelled_
        // restarts at 0.
        cumulative_.push_back(cumulative_.back() + distance(path_[path_.size() - 2], path_.back()));
        travelled_ = total_;
        total_ = cumulative_.back();
      }
    }
  }
  position_ = point_at(path_, cumulative_, travelled_);
  sink_.send(*position_);
}

const char* mode_name(MoveMode mode) {
  switch (mode) {
    case MoveMode::route:
      return "route";
    case MoveMode::joystick:
      return "joystick";
    case MoveMode::idle:
      break;
  }
  return "idle";
}

MoveStatus Mover::status() {
  std::lock_guard guard(lock);
  // All five values are read under one lock, so they belong to the same moment.
  return {mode_, position_, paused_, travelled_, total_};
}

std::optional<Point> Mover::position() {
  std::lock_guard guard(lock);
  return position_;
}

void Mover::say(const std::string& line) {
  // A failing log function must not interrupt the caller.
  try {
    log_(line);
  } catch (...) {
  }
}

}  // namespace zelvor
