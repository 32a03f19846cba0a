#pragma once
// The saved data (favourites, history, schedule, devices, page settings) in one JSON file, data.json.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/text.h"

#include "core/geo.h"

namespace zelvor {

inline constexpr size_t HISTORY_LIMIT = 50;

// The saved data at one moment: the value, and the JSON text (json_text, one line) of each of its
// members, written once for every reader of this moment.
struct SavedSnapshot {
  explicit SavedSnapshot(nlohmann::ordered_json value);
  nlohmann::ordered_json data;
  std::map<std::string, std::string, std::less<>> member_text;
};

class Store {
 public:
  using Log = std::function<void(const std::string&)>;

  // Loads `path` at once; a missing, unreadable or malformed file (nesting beyond JSON_DEPTH_LIMIT counts
  // as malformed) leaves the defaults. A file that exists but cannot be used is moved aside by the first
  // save, to "<name>.bad" or, when that is taken by an earlier one, "<name>.2.bad", "<name>.3.bad" and so on,
  // so that it is never silently lost.
  explicit Store(std::filesystem::path path, Log log = {});

  // Writes the whole of `data` through "<stem>.tmp", flushed to the disk, and one rename (then the folder
  // is flushed too). Fails with the file system's failure; `data` stays as it is in memory and the old file
  // stays whole.
  void save();
  // Puts {"name", "point"} in front of "history", keeps the newest 50, then saves.
  void add_history(const nlohmann::ordered_json& name, const nlohmann::ordered_json& point);
  void add_history(const std::string& name, const Point& point);

  // The saved data at one moment, shared and never changed, for readers on other threads: made at the
  // first call after a save (every change ends with one), the same object until the next.
  std::shared_ptr<const SavedSnapshot> snapshot();

  // Copies taken under the lock, for readers on other threads.
  nlohmann::ordered_json copy();
  nlohmann::ordered_json copy(const std::string& key);  // null when the member is missing

  std::filesystem::path path;
  // Guards `data` and every write of the file; change `data` only while holding it, then call save().
  std::recursive_mutex lock;
  nlohmann::ordered_json data;

 private:
  Log log_;
  bool set_aside_ = false;  // the file on disk could not be read and must be kept before the first save
  std::shared_ptr<const SavedSnapshot> snapshot_;  // none after a change
};

// JSON text of a point, [lat, lon].
nlohmann::ordered_json point_json(const Point& p);

}  // namespace zelvor
