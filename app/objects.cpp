#include "app/objects.h"

#include <memory>
#include <mutex>

#include "app/globals.h"
#include "app/links/table.h"
#include "core/mover.h"
#include "core/store.h"
#include "platform/error.h"

namespace zelvor {

namespace {
Store* the_store = nullptr;
Mover* the_mover = nullptr;

std::mutex note_mutex;
std::string note_text;
double note_stamp = 0.0;
}  // namespace

void make_engine_objects() {
  if (the_store) return;
  the_store = new Store(DATA_DIR / "data.json");
  the_mover = new Mover(links::table(), *the_store);
}

Store& store() {
  if (!the_store) throw runtime_error("The saved data is not set up.");
  return *the_store;
}

Mover& mover() {
  if (!the_mover) throw runtime_error("The movement engine is not set up.");
  return *the_mover;
}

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
  if (note_stamp == 0.0)
    j["stamp"] = 0;
  else
    j["stamp"] = note_stamp;
  return j;
}

}  // namespace zelvor
