// The daily schedule and the movement loop that runs it and the engine's ticks.
#include <algorithm>
#include <ctime>
#include <exception>

#include "platform/json_text.h"
#include "core/mover.h"
#include "core/store.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/stop_signal.h"

namespace zelvor {

namespace {

using ojson = nlohmann::ordered_json;

std::string format_time(const std::tm& tm, const char* format) {
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// One value of a point as part of a key: numbers by value (1 and 1.0 are the same point), text as text.
std::string key_part(const ojson& v) {
  if (v.is_number() || v.is_boolean())
    return "n" + number_text(v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>());
  return "j" + v.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// The key of a readable item; none for an item that cannot be read (a hand-edited file).
std::optional<ScheduleKey> read_key(const ojson& item) {
  if (!item.is_object()) return std::nullopt;
  auto time = item.find("time"), name = item.find("name"), point = item.find("point");
  if (time == item.end() || name == item.end() || point == item.end()) return std::nullopt;
  if (!time->is_string() || !name->is_string() || !point->is_array() || point->size() != 2)
    return std::nullopt;
  if ((*point)[0].is_structured() || (*point)[1].is_structured()) return std::nullopt;
  return ScheduleKey{time->get<std::string>(), name->get<std::string>(), key_part((*point)[0]),
                     key_part((*point)[1])};
}

std::string text_of(const ojson& v) {
  return v.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void Mover::run_schedule(std::optional<double> now_arg) {
  double now = now_arg ? *now_arg : clock_();
  std::tm local = platform::local_time(now);
  std::string clock = format_time(local, "%H:%M");
  std::string day = format_time(local, "%Y-%m-%d");
  ojson items = store_.copy("schedule");
  if (!items.is_array()) {
    if (items.is_null()) return;
    std::string line = "Schedule skipped: it is not a list: " + text_of(items);
    if (reported_.insert(line).second) say(line);
    return;
  }
  for (const auto& item : items) {
    auto key = read_key(item);
    if (!key) {
      std::string line = "Schedule item skipped: it cannot be read: " + text_of(item);
      if (reported_.insert(line).second) say(line);
      continue;
    }
    if (std::get<0>(*key) != clock) continue;
    auto done = fired.find(*key);
    if (done != fired.end() && done->second == day) continue;
    fired[*key] = day;                   // first: a point that fails its check is not tried again today
    const ojson& point = item["point"];  // two plain values (read_key)
    teleport(check_point(nlohmann::json(point[0]), nlohmann::json(point[1])));
    store_.add_history(ojson(item["name"].get<std::string>() + " (scheduled)"), item["point"]);
  }
}

void Mover::run_loop(const std::function<bool()>& more, const platform::StopSignal* stop) {
  static const platform::StopSignal never;
  const platform::StopSignal& signal = stop ? *stop : never;
  const auto period = std::chrono::milliseconds(static_cast<long long>(LOOP_PERIOD * 1000));
  double last = clock_();
  while (!signal.stop_requested() && more()) {
    try {
      if (sleep_)
        sleep_(LOOP_PERIOD);
      else if (signal.wait_for(period))
        return;
    } catch (...) {
    }
    double now = last;
    try {
      now = clock_();
      run_schedule(now);
      // A clock set back gives no motion rather than motion backwards; a stall gives at most the cap.
      tick(std::clamp(now - last, 0.0, STEP_CAP), now);
    } catch (const std::exception& e) {
      say(std::string("Movement error: ") + e.what());
    } catch (...) {
      say("Movement error: unknown failure");
    }
    last = now;
  }
}

void Mover::run_forever(const platform::StopSignal& stop) {
  while (!stop.stop_requested()) {
    try {
      run_loop([] { return true; }, &stop);
    } catch (...) {
    }
  }
}

}  // namespace zelvor
