#pragma once
// The page's actions: one table from action name to handler, each turning the JSON body into typed values
// (the page's truth-value and number rules live here, once) and its result into the reply object.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/geo.h"
#include "app/links/table.h"
#include "core/mover.h"

namespace zelvor {

class Store;

using links::LinkView;

// What the actions reach: the saved data, the movement engine and the links directly, the rest through the
// functions that the window application plugs in (tests plug in fakes). An action whose function is not
// plugged in fails with a sentence saying so.
struct ActionServices {
  ActionServices(Store& store, Mover& mover, links::PhoneLinks& links) : store(store), mover(mover), links(links) {}

  Store& store;
  Mover& mover;
  links::PhoneLinks& links;

  // --- places and tracks ---
  std::function<nlohmann::ordered_json(const std::string& text)> search_place;
  std::function<Path(const Path& points, const nlohmann::json& profile)> road_route;

  // --- device scan, automatic note, process ---
  std::function<nlohmann::ordered_json()> scan;       // the device records of one full scan
  std::function<nlohmann::ordered_json()> auto_note;  // {"text", "stamp"}
  std::function<void()> touch_last_poll;              // last_poll = now
  std::function<void()> shutdown_server;              // called on a thread of its own by quit

  // --- set-up of phones and the PC, by action name ---
  std::map<std::string, std::function<nlohmann::ordered_json(const nlohmann::json& body)>> setup;
};

using ActionHandler = nlohmann::ordered_json (*)(const ActionServices& services, const nlohmann::json& body);

// Every action by name: the only list of action names.
const std::map<std::string, ActionHandler>& action_table();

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
// A route point for the engine: the same rules, with the engine's sentence for a wrong shape.
Point route_point(const nlohmann::json& value);
// A route for the engine: a list of route points.
Path route_of(const nlohmann::json& value);
// The page's loop choice: "once", "bounce", anything else (other values too) repeats.
Loop loop_of(const nlohmann::json& value);

}  // namespace zelvor
