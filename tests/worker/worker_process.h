#pragma once
// A real `zelvor --worker ...` process with its events collected by a reader thread.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace zelvor::testing {

using namespace std::chrono_literals;

struct Event {
  std::string event, message;
  bool operator==(const Event&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << e.event << "(" << e.message << ")";
}

class WorkerProcess {
 public:
  explicit WorkerProcess(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                         std::vector<std::string> env_remove = {}) {
    platform::ChildOptions o;
    o.argv = {ZELVOR_EXE, "--worker"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = std::move(env);
    o.env_remove = std::move(env_remove);
    o.pipe_stdin = o.pipe_stdout = true;
    shared_ = std::make_shared<Shared>();
    shared_->child = platform::Child::start(o);
    reader_ = std::thread([s = shared_] {
      try {
        while (auto line = s->child->read_line()) {
          std::lock_guard lock(s->m);
          s->lines.push_back(*line);
          s->cv.notify_all();
        }
      } catch (...) {
      }
      std::lock_guard lock(s->m);
      s->ended = true;
      s->cv.notify_all();
    });
  }
  ~WorkerProcess() {
    if (shared_->child->running()) shared_->child->kill();
    shared_->child->wait();
    if (reader_.joinable()) reader_.join();
  }

  void send(const std::string& line) { ASSERT_TRUE(shared_->child->write(line)); }
  // A line for a worker that may have ended already (a failing start): false when it was not taken.
  bool offer(const std::string& line) { return shared_->child->write(line); }
  void send_json(const nlohmann::json& j) { send(j.dump() + "\n"); }
  void set(double lat, double lon) { send_json({{"cmd", "set"}, {"lat", lat}, {"lon", lon}}); }
  void close_input() { shared_->child->close_stdin(); }

  // Every output line so far.
  std::vector<std::string> lines() {
    std::lock_guard lock(shared_->m);
    return shared_->lines;
  }
  // The events so far ("@@" lines parsed).
  std::vector<Event> events() {
    std::vector<Event> out;
    for (const auto& line : lines()) {
      if (line.rfind("@@", 0) != 0) continue;
      auto j = nlohmann::json::parse(line.substr(2));
      out.push_back({j.at("event").get<std::string>(), j.at("message").get<std::string>()});
    }
    return out;
  }
  // The messages of the status events so far, in order.
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (e.event == "status") out.push_back(e.message);
    return out;
  }
  // Waits until an event named `name` has arrived `count` times; false when the limit or the output's end
  // comes first.
  bool wait_event(const std::string& name, std::chrono::milliseconds limit = 20s, int count = 1) {
    auto seen = [&] {
      int n = 0;
      for (const auto& e : events()) n += e.event == name ? 1 : 0;
      return n >= count;
    };
    wait_for([&] { return seen() || ended(); }, limit);
    return seen();
  }
  // What the worker has done so far, as a fake it calls counts it (its adb's calls); unset: nothing.
  std::function<std::size_t()> progress;
  // Waits until `pred` holds; false once `limit` passes without progress (or ten times `limit` in all). A
  // worker's set-up of several calls takes as long as their process starts do, seconds each under Wine on a
  // loaded machine; the worker bounds each call itself.
  bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    if (!progress) return wait(pred, limit);
    auto start = std::chrono::steady_clock::now(), moved = start;
    std::size_t mark = progress();
    while (!pred()) {
      auto now = std::chrono::steady_clock::now();
      if (std::size_t m = progress(); m != mark) {
        mark = m;
        moved = now;
      }
      if (now - moved >= limit || now - start >= 10 * limit) return pred();
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  bool ended() {
    std::lock_guard lock(shared_->m);
    return shared_->ended;
  }
  // Waits until the output has ended (the process closed it).
  bool wait_output_end(std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(shared_->m);
    return shared_->cv.wait_for(lock, limit, [&] { return shared_->ended; });
  }
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 30s) {
    if (!wait_for([&] { return ended(); }, limit)) return std::nullopt;
    return shared_->child->wait_for(limit);
  }
  // Polls `pred` every 20 ms until it holds or `limit` passes.
  static bool wait(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

 private:
  struct Shared {
    std::unique_ptr<platform::Child> child;
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> lines;
    bool ended = false;
  };
  std::shared_ptr<Shared> shared_;
  std::thread reader_;
};

}  // namespace zelvor::testing
