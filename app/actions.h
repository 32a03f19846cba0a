#pragma once
// The page's actions: one dispatcher from action name and JSON body to the reply object.
//
// The actions reach the engine, the saved data, the links, the device scan and the set-up steps through
// ActionServices, so that each piece is plugged in where the program is put together (and faked in
// tests). An action whose service is not plugged in fails with a sentence saying so.
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/geo.h"

namespace zelvor {

struct SavedSnapshot;  // core/store.h

struct LinkView {
  std::string key, state, message;
};

struct ActionServices {
  // --- saved data (the store) ---
  // The saved-data object at one moment, shared and never changed (no store lock held by the caller).
  std::function<std::shared_ptr<const SavedSnapshot>()> saved;
  // Holding the store lock: applies `change` to the saved data, then saves the file (the change stays
  // in memory when the save fails).
  std::function<void(const std::function<void(nlohmann::ordered_json& data)>& change)> change_saved;
  std::function<void(const std::string& name, const Point& point)> add_history;

  // --- movement engine ---
  std::function<void(const nlohmann::json& point)> teleport;
  std::function<void(const nlohmann::json& path, const nlohmann::json& speed, const std::string& loop, bool natural)>
      start_route;
  std::function<void()> pause;
  std::function<void()> stop;
  // bearing: null releases the stick; both values are converted by the engine.
  std::function<void(const nlohmann::json& bearing, const nlohmann::json& speed)> joystick;
  std::function<nlohmann::ordered_json()> move_status;

  // --- places and tracks ---
  std::function<nlohmann::ordered_json(const std::string& text)> search_place;
  std::function<Path(const Path& points, const nlohmann::json& profile)> road_route;
  std::function<Path(const std::string& text)> parse_track;
  std::function<std::string(const nlohmann::json& path, const std::string& kind)> export_track;

  // --- links ---
  std::function<std::vector<LinkView>()> link_table;  // a copy taken at one moment, without the link lock
  std::function<void(const std::vector<std::string>& keys)> connect;
  std::function<std::string()> reset_all;
  std::function<std::string()> restore_keep_links;

  // --- device scan, automatic note, process ---
  std::function<nlohmann::ordered_json()> scan;       // the device records of one full scan
  std::function<nlohmann::ordered_json()> auto_note;  // {"text", "stamp"}
  std::function<void()> touch_last_poll;              // last_poll = now
  std::function<void()> shutdown_server;              // called on a thread of its own by quit

  // --- set-up of phones and the PC, by action name ---
  std::map<std::string, std::function<nlohmann::ordered_json(const nlohmann::json& body)>> setup;
};

// Every action name, in the order the dispatcher tests them.
const std::vector<std::string>& action_names();

// The reply object of the named action, or an Error carrying the user's sentence.
nlohmann::ordered_json action(const ActionServices& services, const std::string& name, const nlohmann::json& body);

// Fails with "Connect a phone first." unless a link is connected or reconnecting.
void need_phone(const ActionServices& services);

// Helpers with the page's conversion rules (also used by the set-up actions).
// The value of a required key; fails with the key's name in single quotes when missing.
const nlohmann::json& required(const nlohmann::json& body, const std::string& key);
// The value of an optional key, or null when missing; the body must be an object either way. A reference,
// not a copy: copying a value recurses once per level of nesting.
const nlohmann::json& optional(const nlohmann::json& body, const std::string& key);
// A body value as text: texts as they are, numbers as their literal, true/false/null as True/False/None,
// anything else as compact JSON.
std::string as_text(const nlohmann::json& value);
// The first `n` characters (code points) of a UTF-8 text.
std::string cut(const std::string& text, std::size_t n);
// "%H:%M" with one or two digits each, hours 0-23 and minutes 0-59, written back as "HH:MM".
std::string parse_clock(const nlohmann::json& value);
// An integer from a number (truncated toward zero) or from a text that spells one.
long long to_index(const nlohmann::json& value);
// A point [lat, lon] of exactly two values, range-checked.
Point point_of(const nlohmann::json& value);

}  // namespace zelvor
