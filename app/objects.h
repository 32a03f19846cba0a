#pragma once
// The automatic note: the latest text from background set-up work and when it was set.
#include <string>

#include <nlohmann/json.hpp>

namespace zelvor {

void auto_say(const std::string& text);
nlohmann::ordered_json auto_note();  // {"text", "stamp"}: "" and 0 at start

}  // namespace zelvor
