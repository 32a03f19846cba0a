#pragma once
// The page's actions: one table from action name to handler, each turning the JSON body into typed values
// (the page's truth-value and number rules live here, once) and its result into the reply object.
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/links/table.h"
#include "core/geo.h"
#include "core/mover.h"

namespace zelvor {

class Store;

using links::LinkView;

// What the actions need beyond the saved data, the engine and the links. The App implements it over its
// parts; tests implement it with fakes.
class ActionHost {
 public:
  // A place search: {"point", "name"} and maybe "choices".
  virtual nlohmann::ordered_json search_place(const std::string& text) = 0;
  // A path along roads through `points`; the profile goes to the web service as the page gave it.
  virtual Path road_route(const Path& points, const nlohmann::json& profile) = 0;
  // The device records of one full scan.
  virtual nlohmann::ordered_json scan() = 0;
  virtual nlohmann::ordered_json auto_note() = 0;  // {"text", "stamp"}
  virtual void touch_last_poll() = 0;              // the page polled now
  virtual void shutdown_server() = 0;              // asks the page server to stop; returns at once
  // The set-up of the PC: the state of Apple's device service ("ok", "stopped" or "missing"), its install,
  // the names of the Public network connections, making them Private, and the health rows.
  virtual std::string driver_state() = 0;
  virtual std::string install_driver() = 0;
  virtual std::vector<std::string> public_networks() = 0;
  virtual std::string make_networks_private() = 0;
  virtual nlohmann::ordered_json health() = 0;
  // The set-up of phones: one sentence per iPhone on USB; the Developer Mode switch revealed; an Android
  // phone paired (a code given) or connected over Wi-Fi by hand, the Android tool's output.
  virtual std::vector<std::string> pair_wifi() = 0;
  virtual std::string reveal_developer_mode() = 0;
  virtual std::string android_wifi(const std::string& address, const std::string& code) = 0;

 protected:
  ~ActionHost() = default;
};

// What the actions reach, by reference; every piece is there by construction.
struct ActionServices {
  Store& store;
  Mover& mover;
  links::PhoneLinks& links;
  ActionHost& host;
};

using ActionHandler = nlohmann::ordered_json (*)(const ActionServices& services, const nlohmann::json& body);

// Every action by name: the only list of action names.
const std::map<std::string, ActionHandler>& action_table();

// The reply object of the named action, or an Error carrying the user's sentence.
nlohmann::ordered_json action(const ActionServices& services, const std::string& name,
                              const nlohmann::json& body);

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
