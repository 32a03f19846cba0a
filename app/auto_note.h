#pragma once
// The automatic note: the latest text from background set-up work and when it was set, shown by the page.
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace zelvor {

class AutoNote {
 public:
  void say(const std::string& text);
  nlohmann::ordered_json note() const;  // {"text", "stamp"}: "" and 0 at start

 private:
  mutable std::mutex mutex_;  // text and stamp change together
  std::string text_;
  double stamp_ = 0.0;
};

}  // namespace zelvor
