#pragma once
// Process-wide objects of the engine side: the saved-data store, the movement engine and the automatic
// note. Made once by the process set-up and never destroyed.
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/geo.h"

namespace zelvor {

class Store;
class Mover;

// The store over DATA_DIR/"data.json" (read at once) and the engine built with it, sending to the link table. Call once, on the
// main thread, after DATA_DIR is set.
void make_engine_objects();
Store& store();
Mover& mover();

// The automatic note: the latest text from background set-up work and when it was set.
void auto_say(const std::string& text);
nlohmann::ordered_json auto_note();  // {"text", "stamp"}: "" and 0 at start

}  // namespace zelvor
