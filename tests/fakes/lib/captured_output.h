#pragma once
// The worker's output lines of an in-process test: event lines as "event message", plain lines as they
// are. Handed to the parts under test in place of standard output.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "worker/emit.h"

namespace zelvor::fakes {

class CapturedOutput : public worker::Events {
 public:
  CapturedOutput() = default;
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  std::size_t count(const std::string& line) const {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }

  // While the run goes on, from another thread: true once `line` has been written (at most `limit`).
  bool wait_for(const std::string& line, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return written_.wait_for(lock, limit, [&] { return count(line) > 0; });
  }

  // Read them directly once the run under test has ended.
  std::vector<std::string> lines;

 protected:
  void write(const std::string& line) override {
    std::string text = line;
    if (line.rfind("@@", 0) == 0) {
      auto j = nlohmann::json::parse(line.substr(2));
      text = j["event"].get<std::string>() + " " + j["message"].get<std::string>();
    }
    {
      std::lock_guard lock(mutex_);
      lines.push_back(std::move(text));
    }
    written_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable written_;
};

}  // namespace zelvor::fakes
