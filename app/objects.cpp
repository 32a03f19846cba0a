/*
 * Holds the latest note and its time under one mutex, so a reader never gets one note's text with
 * another's stamp.
 */
#include "app/objects.h"

#include <mutex>

#include "app/globals.h"

namespace zelvor {

namespace {
std::mutex note_mutex;
std::string note_text;
double note_stamp = 0.0;
}  // namespace

void auto_say(const std::string& text) {
  double now = wall_seconds();
  std::lock_guard g(note_mutex);  // text and stamp change together
  note_text = text;
  note_stamp = now;
}

nlohmann::ordered_json auto_note() {
  std::lock_guard g(note_mutex);
  nlohmann::ordered_json j;
  j["text"] = note_text;
  // The integer is written as 0 in JSON, where the double would appear as 0.0.
  if (note_stamp == 0.0)
    j["stamp"] = 0;
  else
    j["stamp"] = note_stamp;
  return j;
}

}  // namespace zelvor
