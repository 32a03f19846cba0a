#pragma once
// The worker's output lines of an in-process test: event lines as "event message", plain lines as they
// are. Installs itself as the emit sink for its lifetime.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "worker/emit.h"

namespace zelvor::fakes {

class CapturedOutput {
 public:
  CapturedOutput() {
    worker::set_emit_sink([this](const std::string& line) {
      if (line.rfind("@@", 0) == 0) {
        auto j = nlohmann::json::parse(line.substr(2));
        lines.push_back(j["event"].get<std::string>() + " " + j["message"].get<std::string>());
      } else {
        lines.push_back(line);
      }
    });
  }
  ~CapturedOutput() { worker::set_emit_sink(nullptr); }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  std::size_t count(const std::string& line) const {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }

  std::vector<std::string> lines;
};

}  // namespace zelvor::fakes
