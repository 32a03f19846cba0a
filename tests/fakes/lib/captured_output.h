#pragma once
// The worker's output lines of an in-process test: event lines as "event message", plain lines as they
// are. Handed to the parts under test in place of standard output.
#include <algorithm>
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

  // Read them once the run under test has ended.
  std::vector<std::string> lines;

 protected:
  void write(const std::string& line) override {
    if (line.rfind("@@", 0) == 0) {
      auto j = nlohmann::json::parse(line.substr(2));
      lines.push_back(j["event"].get<std::string>() + " " + j["message"].get<std::string>());
    } else {
      lines.push_back(line);
    }
  }
};

}  // namespace zelvor::fakes
