#include "worker/inbox.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/text.h"
#include "platform/outside_json.h"
#include "platform/stdin_read.h"

namespace zelvor::worker {

struct Inbox::State {
  std::mutex mutex;  // guards position only; the flags are whole atomic values
  std::optional<Position> position;
  std::mutex waker_mutex;
  std::function<void()> waker;
  std::atomic<bool> stopped{false};
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> clear_requested{false};
};

namespace {

void wake(Inbox::State& state) {
  std::lock_guard lock(state.waker_mutex);
  if (state.waker) state.waker();
}

// Beyond this no number is a coordinate in any sense; it would only reach adb or the phone as hundreds of
// digits.
constexpr double COORDINATE_LIMIT = 1e6;

// A latitude or longitude as a number. No range test (the application tests every point it sends), but
// not-a-number, the infinities and absurd magnitudes never go on to a phone.
std::optional<double> read_coordinate(const nlohmann::json& j) {
  std::optional<double> value;
  if (j.is_number()) value = j.get<double>();
  if (j.is_string()) value = read_decimal_token(trim_ascii(j.get_ref<const std::string&>()));
  if (!value || !std::isfinite(*value) || std::fabs(*value) > COORDINATE_LIMIT) return std::nullopt;
  return value;
}

}  // namespace

Inbox::Inbox(NoReader) : state_(std::make_shared<State>()) {}

Inbox::Inbox() : Inbox(NoReader{}) {
  // The thread holds its own copy of this inbox (the same shared state), so it never outlives it.
  Inbox self = *this;
  std::thread([self]() mutable {
    try {
      LineSplitter lines;
      bool go_on = true;
      while (go_on) {
        std::string chunk = platform::read_stdin_some();
        if (chunk.empty()) {
          if (auto last = lines.finish()) self.handle_line(*last);
          break;
        }
        go_on = lines.feed(chunk, [&](const std::string& line) { return self.handle_line(line); });
      }
    } catch (...) {
    }
    self.end_input();
  }).detach();
}

std::optional<Position> Inbox::take() {
  std::lock_guard lock(state_->mutex);
  std::optional<Position> out;
  out.swap(state_->position);
  return out;
}

bool Inbox::stopped() const { return state_->stopped.load(); }
bool Inbox::stop_requested() const { return state_->stop_requested.load(); }
bool Inbox::clear_requested() const { return state_->clear_requested.load(); }
void Inbox::reset_clear_requested() { state_->clear_requested.store(false); }

void Inbox::set_waker(std::function<void()> waker) {
  std::lock_guard lock(state_->waker_mutex);
  state_->waker = std::move(waker);
}

bool Inbox::handle_line(std::string_view line) {
  nlohmann::json command;
  try {
    command = parse_outside_json(line);
  } catch (const std::exception&) {
    return true;  // not JSON (an empty line too): skipped
  }
  if (!command.is_object()) return true;
  auto cmd = command.find("cmd");
  if (cmd == command.end() || !cmd->is_string()) return true;
  const auto& name = cmd->get_ref<const std::string&>();
  if (name == "stop") {
    state_->stop_requested.store(true);
    wake(*state_);
    return false;
  }
  if (name == "clear") {
    {
      std::lock_guard lock(state_->mutex);
      state_->position.reset();
    }
    state_->clear_requested.store(true);
    wake(*state_);
    return true;
  }
  if (name == "set") {
    auto lat = command.find("lat");
    auto lon = command.find("lon");
    if (lat == command.end() || lon == command.end()) return true;
    auto la = read_coordinate(*lat);
    auto lo = read_coordinate(*lon);
    if (!la || !lo) return true;
    {
      std::lock_guard lock(state_->mutex);
      state_->position = Position{*la, *lo};
    }
    wake(*state_);
  }
  return true;
}

void Inbox::end_input() {
  state_->stopped.store(true);
  wake(*state_);
}

}  // namespace zelvor::worker
