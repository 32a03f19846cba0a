/*
 * Gathers phones from four replaceable sources into one list and publishes it. USB iPhones are
 * written to the store first, because the saved phones read back from it supply names for Wi-Fi
 * announcements without a version and rows for phones that stay silent. The ids heard on Wi-Fi
 * decide which saved and paired phones still need a row; Android rows come last. The scan lock
 * keeps callers of scan() apart, while the store's own lock is not held while phones are being
 * looked for.
 */
#include "app/discovery/scan.h"

#include <algorithm>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/discovery/adb.h"
#include "app/discovery/ios_listing.h"
#include "app/links/adb_path.h"
#include "app/links/table.h"
#include "core/store.h"
#include "platform/error.h"
#include "platform/log_once.h"

namespace zelvor::discovery {

namespace {

const std::set<std::string>& adb_states() {
  static const std::set<std::string> states{"device",     "offline",    "unauthorized", "authorizing",
                                            "connecting", "bootloader", "recovery",     "sideload",
                                            "rescue",     "host",       "unknown",      "detached"};
  return states;
}

// Both markers stand for a version that was not read; "17+" is what add_unheard_iphones gives a
// phone known only by its pairing.
bool real_version(const std::string& v) { return v != "?" && v != "17+"; }

// The pointer reaches into `saved`, so it must be used before put() appends, which may move the
// entries.
const SavedPhone* find(const SavedPhones& saved, const std::string& id) {
  for (const auto& [sid, phone] : saved)
    if (sid == id) return &phone;
  return nullptr;
}

// Replaces the entry of `id` where it stands, or appends it.
void put(SavedPhones& saved, const std::string& id, SavedPhone phone) {
  for (auto& [sid, old] : saved)
    if (sid == id) {
      old = std::move(phone);
      return;
    }
  saved.emplace_back(id, std::move(phone));
}

// The saved devices of data.json; broken parts are left out with one line.
SavedPhones usable_devices(const nlohmann::ordered_json& data,
                           const std::function<void(const std::string&)>& log_once) {
  SavedPhones out;
  auto it = data.find("devices");
  if (it == data.end()) return out;
  if (!it->is_object()) {
    log_once("Saved devices ignored: \"devices\" in data.json is not an object.");
    return out;
  }
  for (const auto& [id, entry] : it->items()) {
    if (!entry.is_object() || !entry.contains("name") || !entry.contains("version") ||
        !entry["name"].is_string() || !entry["version"].is_string()) {
      log_once("Saved device ignored: the entry " + id + " in data.json lacks a name or a version.");
      continue;
    }
    put(out, id, {entry["name"].get<std::string>(), entry["version"].get<std::string>()});
  }
  return out;
}

// Writes one saved entry; a "devices" member that is no object is started afresh.
void put_device(nlohmann::ordered_json& data, const std::string& id, const std::string& name,
                const std::string& version) {
  auto& devices = data["devices"];
  if (!devices.is_object()) devices = nlohmann::ordered_json::object();
  devices[id] = {{"name", name}, {"version", version}};
}

}  // namespace

Records android_rows(const std::string& output) {
  Records rows;
  std::istringstream in(output);
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    // The first line goes unread. If a "*" notice came first, the real header is met later and
    // drops out because its second word is no state.
    if (header) {
      header = false;
      continue;
    }
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    if (f.size() < 2 || f[0].front() == '*') continue;
    std::string state = f[1];
    // Splitting at blanks tears "no permissions" into f[1] and f[2]; the prefix match lets
    // punctuation follow the second word.
    if (state == "no" && f.size() >= 3 && f[2].rfind("permissions", 0) == 0) {
      state = "no permissions";
    } else if (!adb_states().count(state)) {
      continue;  // an error text, not a phone
    }
    std::string name = "Android";
    // For "S1 device model:M5" the name becomes "M5", what follows the six characters of "model:";
    // without such a field it stays "Android".
    for (size_t i = 2; i < f.size(); ++i)
      if (f[i].rfind("model:", 0) == 0) {
        name = f[i].substr(6);
        break;
      }
    bool ready = state == "device";
    Record r = make_record("android", f[0], android_link(f[0]), name, "", ready ? "" : NOTE_ALLOW_DEBUGGING);
    r.online = ready;
    rows.push_back(std::move(r));
  }
  return rows;
}

Scanner::Scanner(Store& store, ScanSources sources) : store_(store), src_(std::move(sources)) {}

Records Scanner::scan() {
  std::lock_guard lock(scan_lock_);
  return scan_now();
}

Records Scanner::scan_now() {
  Records list = usb_iphones();
  SavedPhones saved = remember(list);
  std::set<std::string> heard = add_wifi_iphones(list, saved);
  add_unheard_iphones(list, saved, heard);
  add_android_phones(list);
  for (auto& r : list) {
    r.key = link_key(r.platform, r.id, r.link);
    if (r.link == "usb") r.online = true;
  }
  // An exception that leaves an earlier step skips this call, so a half-built list is not handed
  // out.
  src_.publish(list);
  return list;
}

// A failed USB listing counts as no iPhones, so the other steps still run.
Records Scanner::usb_iphones() {
  try {
    return src_.usb();
  } catch (const std::exception& e) {
    src_.log_once(std::string("iPhone scan failed: ") + e.what());
    return {};
  }
}

// Stores the USB iPhones whose version was read, then reads the saved phones back under the same
// lock, so the result includes the ones just added.
SavedPhones Scanner::remember(const Records& usb) {
  // One save even when nothing changed.
  std::lock_guard lock(store_.lock);
  for (const auto& r : usb)
    if (r.version != "?") put_device(store_.data, r.id, r.name, r.version);
  store_.save();
  return usable_devices(store_.data, src_.log_once);
}

std::set<std::string> Scanner::add_wifi_iphones(Records& list, SavedPhones& saved) {
  Records wifi;
  try {
    wifi = src_.wifi();
  } catch (const std::exception& e) {
    src_.log_once(std::string("Wi-Fi scan failed: ") + e.what());
    wifi.clear();
  }
  std::set<std::string> heard;
  for (auto& r : wifi) {
    // Noted even without a version: being heard is enough to keep the phone out of
    // add_unheard_iphones.
    heard.insert(r.id);
    r.online = true;
    if (!real_version(r.version)) {
      // An announcement without a version: the saved name and version stand in.
      if (const SavedPhone* phone = find(saved, r.id)) {
        r.name = phone->name;
        r.version = phone->version;
      }
    } else {
      // `saved` is updated along with the store, so a later row of the same id without a version
      // gets this name.
      put(saved, r.id, {r.name, r.version});
      std::lock_guard lock(store_.lock);
      put_device(store_.data, r.id, r.name, r.version);
      store_.save();
    }
    list.push_back(std::move(r));
  }
  return heard;
}

// An iPhone on USB that was not heard on Wi-Fi can get a second row here, since remember() has
// just saved it.
void Scanner::add_unheard_iphones(Records& list, const SavedPhones& saved,
                                  const std::set<std::string>& heard) {
  PairedMap paired = src_.paired();
  auto paired_note = [&](const std::string& id) -> std::optional<std::string> {
    for (const auto& [pid, usable] : paired)
      if (pid == id) return std::string(usable ? NOTE_PAIRED : NOTE_OLD_PAIRING);
    return std::nullopt;
  };
  // Saved phones first, then phones known only by their Wi-Fi pairing.
  for (const auto& [id, phone] : saved) {
    if (heard.count(id)) continue;
    std::string note = paired_note(id).value_or(NOTE_SAVED_NOT_SEEN);
    list.push_back(make_record("ios", id, "wifi", phone.name, phone.version, note));
  }
  std::set<std::string> listed;
  for (const auto& [id, usable] : paired) {
    // insert() runs last, so only ids about to get a row enter `listed`; it fails for a repeated
    // id, whose first entry wins.
    if (heard.count(id) || find(saved, id) || !listed.insert(id).second) continue;
    list.push_back(
        make_record("ios", id, "wifi", PAIRED_ONLY_NAME, "17+", usable ? NOTE_PAIRED : NOTE_OLD_PAIRING));
  }
}

void Scanner::add_android_phones(Records& list) {
  // A missing, broken or hanging adb gives none, quietly.
  try {
    for (auto& r : android_rows(src_.android())) list.push_back(std::move(r));
  } catch (const Error& e) {
    // Only adb failures are swallowed; another Error, or an exception of another type, ends the
    // scan.
    if (!is_adb_failure(e)) throw;
  }
}

// The publish function keeps a reference to `table`, which must therefore outlive the sources.
ScanSources default_sources(links::LinkTable& table) {
  ScanSources s;
  s.usb = [] { return ios_usb_devices(); };
  s.wifi = [] { return ios_wifi_devices(); };
  s.paired = [] { return remote_paired(); };
  s.android = [] { return adb_stdout_with(links::adb_path(), {"devices", "-l"}); };
  s.log_once = [](const std::string& text) { platform::log_once(text); };
  s.publish = [&table](const Records& records) { table.set_found(records); };
  return s;
}

}  // namespace zelvor::discovery
