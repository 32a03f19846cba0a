/*
 * Keeps one text and its wall-clock time under one mutex, so a reader on another thread gets a
 * matching pair.
 */
#include "app/auto_note.h"

#include "app/settings.h"
#include "platform/clock.h"

namespace zelvor {

void AutoNote::say(const std::string& text) {
  double now = platform::wall_clock();
  std::lock_guard g(mutex_);
  text_ = text;
  stamp_ = now;
}

nlohmann::ordered_json AutoNote::note() const {
  std::lock_guard g(mutex_);
  nlohmann::ordered_json j;
  j["text"] = text_;
  if (stamp_ == 0.0)
    j["stamp"] = 0;
  else
    j["stamp"] = stamp_;
  return j;
}

}  // namespace zelvor
