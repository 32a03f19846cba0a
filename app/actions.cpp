/*
 * Turns one named request from the page into one reply object. A request enters through action,
 * which finds the handler in the table and passes it the services and the body. Handlers read the
 * body with the conversion helpers at the end, call the mover, the links, the store or the host,
 * and build fresh ordered JSON. Edits of the saved data made here go through change, which holds
 * the store lock across edit and save; a teleport is recorded through the store's own add_history.
 * A refusal is a thrown error, so a handler that returns has accepted the request.
 */
#include "app/actions.h"

#include <cmath>
#include <cstdio>
#include <exception>

#include "platform/json_text.h"
#include "core/store.h"
#include "platform/text.h"
#include "core/tracks.h"
#include "platform/error.h"
#include "platform/outside_json.h"

namespace zelvor {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// Counted in code points, not bytes, and applied to history labels as well as to favorite and
// schedule names.
constexpr std::size_t NAME_LIMIT = 120;

// Hands back the same object, not a copy, so the result is valid only as long as the caller's
// body.
const json& object_body(const json& body) {
  if (!body.is_object()) throw type_error("The request must be a JSON object.");
  return body;
}

std::string strip(const std::string& s) { return std::string(strip_space(s)); }

ojson pair_json(const Point& p) { return ojson::array({p[0], p[1]}); }

ojson path_json(const Path& path) {
  ojson out = ojson::array();
  for (const auto& p : path) out.push_back(pair_json(p));
  return out;
}

// An empty list is accepted here and gives an empty path; a minimum length is the caller's check,
// as in plan.
Path points_of(const json& value) {
  if (!value.is_array()) throw type_error("The points must be a list of points.");
  Path out;
  for (const auto& p : value) out.push_back(point_of(p));
  return out;
}

// The page's "move": the engine's status under its five keys, in this order.
ojson move_json(const MoveStatus& m) {
  ojson out;
  out["mode"] = mode_name(m.mode);
  // Without a position the key is still present, holding null, so the reply keeps its five keys.
  out["position"] = m.position ? pair_json(*m.position) : ojson();
  out["paused"] = m.paused;
  out["travelled"] = m.travelled;
  out["total"] = m.total;
  return out;
}

// Links, movement and saved data are read one after the other with no common lock, so the parts of
// one reply can be moments apart.
ojson state(const ActionServices& s, const json&) {
  s.host.touch_last_poll();
  ojson links = ojson::object();
  for (const auto& l : s.links.views())
    links[l.key] = ojson::array({links::link_state_name(l.state), l.message});
  ojson move = move_json(s.mover.status());
  // Held until the reply is built, because the loop below reads the list texts out of it.
  auto data = s.store.snapshot();
  ojson out;
  out["links"] = std::move(links);
  out["move"] = std::move(move);
  // Written from the snapshot's own text: nothing of the saved data is copied or written again.
  for (const char* list : {"favorites", "history", "schedule"}) {
    // A list the snapshot has no text for is sent as an empty array, so the page finds all three
    // keys in each reply.
    auto it = data->member_text.find(list);
    out[list] = it != data->member_text.end() ? json_fragment(it->second) : ojson::array();
  }
  out["auto"] = s.host.auto_note();
  return out;
}

// Holding the store lock: applies `f` to the saved data, then saves the file (the change stays in memory
// when the save fails).
void change(const ActionServices& s, const std::function<void(ojson&)>& f) {
  // If f throws, the save is skipped and the guard still frees the lock. Nothing is rolled back,
  // so f must finish its checks before its first edit.
  std::lock_guard lock(s.store.lock);
  f(s.store.data);
  s.store.save();
}

// A malformed body or point throws before the phone is moved, and history gets its entry only
// after the mover's call has returned.
ojson teleport(const ActionServices& s, const json& body) {
  need_phone(s);
  const json& point = required(body, "point");
  const json& name = optional(body, "name");
  Point p = route_point(point);
  s.mover.teleport(p);
  // A missing name arrives as null and gets the fallback label; a long one is cut to the limit,
  // not refused.
  std::string label = json_truthy(name) ? cut(as_text(name), NAME_LIMIT) : "Map point";
  s.store.add_history(label, p);
  return ojson::object();
}

// Only calculates: no phone is needed and neither the mover nor the store is touched. Without
// roads the path is the given points unchanged; with roads the service's path replaces them, and
// the metres are measured on whichever is returned.
ojson plan(const ActionServices& s, const json& body) {
  Path points = points_of(required(body, "points"));
  if (points.size() < 2) throw value_error("Add at least two points.");
  Path path = points;
  if (json_truthy(optional(body, "roads"))) {
    // The profile goes to the web service as the page gave it: a number stays a number.
    const json& profile = required(body, "profile");
    path = s.host.road_route(points, profile);
  }
  ojson out;
  out["path"] = path_json(path);
  out["metres"] = path_length(path);
  return out;
}

// The route and speed are converted before the engine is called, so a bad value among them leaves
// the current movement as it was.
ojson start(const ActionServices& s, const json& body) {
  need_phone(s);
  const json& path = required(body, "path");
  const json& speed = required(body, "speed");
  const json& loop = optional(body, "loop");
  const json& natural = optional(body, "natural");
  Path route = route_of(path);
  double kmh = to_number(speed);
  // A missing loop and a null loop differ: {} runs the route once, while {"loop": null} goes
  // through loop_of and repeats.
  s.mover.start_route(route, kmh, body.contains("loop") ? loop_of(loop) : Loop::once, json_truthy(natural));
  return ojson::object();
}

ojson pause(const ActionServices& s, const json&) {
  s.mover.pause();
  return ojson::object();
}

ojson stop(const ActionServices& s, const json&) {
  s.mover.stop();
  return ojson::object();
}

ojson joystick(const ActionServices& s, const json& body) {
  need_phone(s);
  // Without a position the stick has nothing to move, whatever the body holds.
  if (!s.mover.position()) throw runtime_error(JOYSTICK_MESSAGE);
  const json& bearing = optional(body, "bearing");
  // A missing bearing and an explicit null both arrive here as null and mean that the stick was
  // let go.
  if (bearing.is_null()) {
    s.mover.release_joystick();
  } else {
    double degrees = to_number(bearing);
    // The default of 5 km/h applies only when the key is absent; a speed that is present, even
    // null, goes to to_number.
    double kmh = object_body(body).contains("speed") ? to_number(body["speed"]) : 5.0;
    s.mover.joystick(degrees, kmh);
  }
  return ojson::object();
}

ojson add_entry(const ActionServices& s, const json& body, bool schedule) {
  // The entry is built and checked before anything is locked or changed.
  ojson entry;
  entry["name"] = cut(as_text(required(body, "name")), NAME_LIMIT);
  entry["point"] = pair_json(point_of(required(body, "point")));
  if (schedule) entry["time"] = parse_clock(required(body, "time"));
  const char* list = schedule ? "schedule" : "favorites";
  change(s, [&](ojson& data) {
    // A list that is missing or holds something other than an array is replaced by an empty one,
    // since push_back needs an array.
    if (!data.contains(list) || !data[list].is_array()) data[list] = ojson::array();
    data[list].push_back(entry);
  });
  return ojson::object();
}

ojson favorite_add(const ActionServices& s, const json& body) { return add_entry(s, body, false); }
ojson schedule_add(const ActionServices& s, const json& body) { return add_entry(s, body, true); }

// Clearing the history takes no index; the other two lists lose a single entry. The checks inside
// the lambda run under the store lock, so the size that the index is checked against cannot change
// before the erase by way of change.
ojson remove(const ActionServices& s, const json& body) {
  const json& list = required(body, "list");
  change(s, [&](ojson& data) {
    if (list == "history") {
      data["history"] = ojson::array();
    } else if (list == "favorites" || list == "schedule") {
      std::string name = list.get<std::string>();
      long long index = to_index(required(body, "index"));
      if (!data.contains(name) || !data[name].is_array())
        throw Error(Kind::IndexError, "There is no entry at that position.");
      auto& entries = data[name];
      long long n = static_cast<long long>(entries.size());
      // Negative positions count from the end: with 5 entries, -1 becomes 4 and is erased, while
      // -6 becomes -1 and is refused below.
      long long at = index < 0 ? index + n : index;
      if (at < 0 || at >= n) throw Error(Kind::IndexError, "There is no entry at that position.");
      entries.erase(entries.begin() + at);
    }
  });
  return ojson::object();
}

ojson quit(const ActionServices& s, const json&) {
  ActionHost& host = s.host;
  // The links are reset before the server is asked to stop, and the text is kept for the reply. A
  // failure of the stop request is swallowed below, so the page still gets this message.
  std::string message = s.links.reset_all();
  // Only asks the server to stop: the reply still goes out, because the server waits for the requests
  // being answered before its serve loop ends.
  try {
    host.shutdown_server();
  } catch (...) {
  }
  ojson out;
  out["message"] = message;
  return out;
}

ojson message_reply(std::string message) {
  ojson out;
  out["message"] = std::move(message);
  return out;
}

ojson driver(const ActionServices& s, const json&) {
  std::string state = s.host.driver_state();
  ojson out;
  out["ok"] = state == "ok";
  out["state"] = state;
  return out;
}

ojson driver_install(const ActionServices& s, const json&) { return message_reply(s.host.install_driver()); }

ojson network(const ActionServices& s, const json&) {
  ojson out;
  out["public"] = s.host.public_networks();
  return out;
}

ojson network_fix(const ActionServices& s, const json&) {
  return message_reply(s.host.make_networks_private());
}

ojson health(const ActionServices& s, const json&) {
  ojson out;
  out["rows"] = s.host.health();
  return out;
}

ojson pair_wifi(const ActionServices& s, const json&) {
  std::string joined;
  // Joins the sentences with single spaces and none in front: "A." and "B." give "A. B.", and no
  // sentences give an empty message.
  for (const auto& m : s.host.pair_wifi()) joined += (joined.empty() ? "" : " ") + m;
  return message_reply(joined);
}

ojson devmode(const ActionServices& s, const json&) { return message_reply(s.host.reveal_developer_mode()); }

ojson android_wifi(const ActionServices& s, const json& body) {
  std::string address = as_text(required(body, "address"));
  // A missing code is the empty text; any other value is read as text.
  std::string code = body.contains("code") ? as_text(optional(body, "code")) : std::string();
  return message_reply(s.host.android_wifi(address, code));
}

ojson guide_seen(const ActionServices& s, const json&) {
  change(s, [](ojson& data) { data["guide_seen"] = true; });
  return ojson::object();
}

ojson theme(const ActionServices& s, const json& body) {
  const json& theme = optional(body, "theme");
  // Only the exact text "night" selects night; a missing key, another text or a value of another
  // type is saved as "day".
  change(s, [&](ojson& data) { data["theme"] = theme == "night" ? "night" : "day"; });
  return ojson::object();
}

ojson scan(const ActionServices& s, const json&) {
  ojson out;
  out["devices"] = s.host.scan();
  return out;
}

ojson connect(const ActionServices& s, const json& body) {
  const json& keys = required(body, "keys");
  // Only the list's shape is checked. When it holds no texts, the links are still called, with an
  // empty list.
  if (!keys.is_array()) throw type_error("The phones to connect must be a list.");
  std::vector<std::string> list;
  for (const auto& k : keys)
    if (k.is_string()) list.push_back(k.get<std::string>());  // anything else names no scanned phone
  s.links.connect(list);
  return ojson::object();
}

ojson reset(const ActionServices& s, const json&) {
  ojson out;
  out["message"] = s.links.restore_keep_links();
  return out;
}

ojson search(const ActionServices& s, const json& body) {
  std::string text = strip(as_text(required(body, "text")));
  return s.host.search_place(text);
}

ojson import_track(const ActionServices&, const json& body) {
  std::string text = as_text(required(body, "text"));
  ojson out;
  out["points"] = path_json(parse_track(text));
  return out;
}

ojson export_track(const ActionServices&, const json& body) {
  const json& path = required(body, "path");
  std::string kind = as_text(required(body, "kind"));
  ojson out;
  // The qualifier is needed: inside this handler the plain name finds the handler itself, which
  // hides the namespace's function of the same name.
  out["text"] = zelvor::export_track(path, kind);
  return out;
}

}  // namespace

// Built on the first call and shared by later ones; C++ makes that first build happen once even
// when several threads arrive together. The keys are the request names and need not match the
// functions, as "import" and "export" show.
const std::map<std::string, ActionHandler>& action_table() {
  static const std::map<std::string, ActionHandler> table = {
      {"state", state},
      {"driver", driver},
      {"driver_install", driver_install},
      {"network", network},
      {"network_fix", network_fix},
      {"health", health},
      {"pair_wifi", pair_wifi},
      {"devmode", devmode},
      {"android_wifi", android_wifi},
      {"guide_seen", guide_seen},
      {"theme", theme},
      {"scan", scan},
      {"connect", connect},
      {"reset", reset},
      {"search", search},
      {"teleport", teleport},
      {"plan", plan},
      {"start", start},
      {"pause", pause},
      {"stop", stop},
      {"joystick", joystick},
      {"favorite_add", favorite_add},
      {"schedule_add", schedule_add},
      {"remove", remove},
      {"import", import_track},
      {"export", export_track},
      {"quit", quit},
  };
  return table;
}

// The try also covers the handler's run, so a JSON library exception from deep inside a conversion
// leaves here as a type error. Other exceptions pass through unchanged.
ojson action(const ActionServices& services, const std::string& name, const json& body) {
  try {
    const auto& table = action_table();
    auto it = table.find(name);
    if (it == table.end()) throw runtime_error("Unknown action.");
    return it->second(services, body);
  } catch (const nlohmann::json::exception& e) {
    throw type_error(json_error_text(e));
  }
}

// Tells only about this moment: a link may drop right after the check. A reconnecting link counts,
// so a short loss does not block movement commands.
void need_phone(const ActionServices& s) {
  for (const auto& l : s.links.views())
    if (l.state == links::LinkState::connected || l.state == links::LinkState::reconnecting) return;
  throw runtime_error("Connect a phone first.");
}

// Only a missing key fails; a key holding null is returned as null, and the caller's conversion
// decides about it. The result points into the body.
const json& required(const json& body, const std::string& key) {
  const json& b = object_body(body);
  auto it = b.find(key);
  if (it == b.end()) throw key_error(key);
  return *it;
}

const json& optional(const json& body, const std::string& key) {
  // Static, so the returned reference outlives the call; const, so all callers can share the one
  // null.
  static const json missing;
  const json& b = object_body(body);
  auto it = b.find(key);
  return it == b.end() ? missing : *it;
}

std::string as_text(const json& value) { return value_text(value); }

std::string cut(const std::string& text, std::size_t n) { return cut_code_points(text, n); }

// Splits at the first colon and writes both parts back with two digits: "7:5" becomes "07:05".
// "24:00" fails the hour limit, and "07:30:00" fails because "30:00" is too long for minutes.
std::string parse_clock(const json& value) {
  if (!value.is_string()) throw type_error("The time must be a text like 07:30.");
  const std::string t = value.get<std::string>();
  auto bad = [&] { return value_error("The time '" + t + "' is not hours and minutes like 07:30."); };
  auto colon = t.find(':');
  if (colon == std::string::npos) throw bad();
  auto number = [&](const std::string& part, int max) {
    // At most two characters keeps v at 99 or less, so the sum cannot overflow before the range
    // check.
    if (part.empty() || part.size() > 2) throw bad();
    int v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') throw bad();
      v = v * 10 + (c - '0');
    }
    if (v > max) throw bad();
    return v;
  };
  int h = number(t.substr(0, colon), 23);
  int m = number(t.substr(colon + 1), 59);
  char out[6];
  std::snprintf(out, sizeof out, "%02d:%02d", h, m);
  return out;
}

// Whether the position exists is not checked here; remove does that against the list. Booleans,
// null, arrays and objects reach the last throw.
long long to_index(const json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_unsigned()) return static_cast<long long>(value.get<unsigned long long>());
  if (value.is_number_float()) {
    double d = std::trunc(value.get<double>());
    // Must come before the cast, which is undefined for NaN or values beyond long long. Up to 9e15
    // a double still holds every whole number exactly.
    if (!std::isfinite(d) || std::fabs(d) > 9e15) throw value_error("The list position is out of range.");
    return static_cast<long long>(d);
  }
  if (value.is_string()) {
    std::string s = strip(value.get<std::string>());
    std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    // 18 characters, sign included, always fit a long long, so stoll cannot overflow. A lone sign
    // fails because no digit follows it: " -2 " gives -2, "+" is refused.
    bool ok = i < s.size() && s.size() <= 18;
    for (std::size_t k = i; ok && k < s.size(); ++k) ok = s[k] >= '0' && s[k] <= '9';
    if (!ok) throw value_error("The list position '" + value.get<std::string>() + "' is not a whole number.");
    return std::stoll(s);
  }
  throw type_error("The list position must be a whole number.");
}

Point route_point(const json& value) {
  if (!value.is_array() || value.size() != 2) {
    // Names what came instead: [1, 2, 3] ends in "got 3", a text in "got a string".
    std::string got = value.is_array() ? std::to_string(value.size()) : std::string("a ") + value.type_name();
    throw type_error("a point needs exactly 2 values (latitude, longitude), got " + got);
  }
  return check_point(value[0], value[1]);
}

// One bad point rejects the whole route. An empty list passes and gives an empty route.
Path route_of(const json& value) {
  if (!value.is_array())
    throw type_error(std::string("a route must be a list of points, not ") + value.type_name());
  Path out;
  out.reserve(value.size());
  for (const auto& p : value) out.push_back(route_point(p));
  return out;
}

// Comparing a JSON value of another type with a text is simply false, so numbers or null fall
// through to repeat without an exception.
Loop loop_of(const json& value) {
  if (value == "once") return Loop::once;
  if (value == "bounce") return Loop::bounce;
  return Loop::repeat;
}

Point point_of(const json& value) {
  if (!value.is_array() || value.size() != 2) throw type_error("A point must be a list of two numbers.");
  return check_point(value[0], value[1]);
}

}  // namespace zelvor
