#include "platform/log_once.h"

#include "platform/clock.h"
#include "platform/streams.h"

namespace zelvor::platform {

OnceLog::OnceLog(Clock clock, Print print) : clock_(std::move(clock)), print_(std::move(print)) {}

bool OnceLog::operator()(const std::string& text) {
  double now = clock_();
  {
    // Test and update in one step, so two threads with the same text print it once.
    std::lock_guard lock(mutex_);
    auto it = noted_.find(text);
    if (it != noted_.end() && !(now - it->second > 60.0)) return false;
    noted_[text] = now;
  }
  print_(text);
  return true;
}

OnceLog& _noted() {
  // Never destroyed: background threads may log until the process ends.
  static OnceLog* table = new OnceLog(wall_clock, [](const std::string& t) { print_line(t); });
  return *table;
}

void log_once(const std::string& text) { _noted()(text); }

}  // namespace zelvor::platform
