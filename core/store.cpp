#include "core/store.h"

#include "platform/text.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>
#include <system_error>

#include "platform/json_text.h"
#include "platform/error.h"
#include "platform/outside_json.h"
#include "platform/paths.h"

namespace zelvor {

namespace {

using ojson = nlohmann::ordered_json;

#ifdef _WIN32
const std::string NEWLINE = "\r\n";
#else
const std::string NEWLINE = "\n";
#endif

ojson defaults() {
  return ojson{{"favorites", ojson::array()},
               {"history", ojson::array()},
               {"schedule", ojson::array()},
               {"devices", ojson::object()}};
}

Error os_error(int err, const std::filesystem::path& p) {
  return Error(Kind::OSError, "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" +
                                  platform::path_to_utf8(p) + "'");
}

Error os_error(const std::error_code& ec, const std::filesystem::path& p) {
  return Error(Kind::OSError, "[Errno " + std::to_string(ec.value()) + "] " + ec.message() + ": '" +
                                  platform::path_to_utf8(p) + "'");
}

// Where an unreadable data file is kept: "<name>.bad", else the first free "<name>.<n>.bad", so that a kept
// file is never replaced by a later one.
std::filesystem::path free_bad_name(const std::filesystem::path& path) {
  auto bad = path;
  bad += ".bad";
  std::error_code ec;
  for (int n = 2; std::filesystem::exists(bad, ec) || ec; ++n) {
    bad = path;
    bad += "." + std::to_string(n) + ".bad";
  }
  return bad;
}

void default_log(const std::string& line) { std::cout << line << std::endl; }

}  // namespace

ojson point_json(const Point& p) { return ojson::array({p[0], p[1]}); }

Store::Store(std::filesystem::path p, Log log) : path(std::move(p)), data(defaults()), log_(std::move(log)) {
  if (!log_) log_ = default_log;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;
  set_aside_ = true;
  // Read only when it is a regular file: a folder or a pipe in its place must neither stop nor hold up
  // the start.
  std::optional<std::string> read = platform::read_regular_file(path);
  if (!read) return;
  std::string text = std::move(*read);
  // A byte-order mark is not JSON (the parser would skip it silently).
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) return;
  // Nesting beyond what any saved data has counts as broken too: such a file would be loaded, and then
  // every save, which writes it back, would run out of stack.
  std::optional<ojson> loaded = try_parse_outside_ordered_json(text);
  if (!loaded || !loaded->is_object()) return;
  for (auto it = loaded->begin(); it != loaded->end(); ++it) data[it.key()] = std::move(it.value());
  set_aside_ = false;
}

void Store::save() {
  std::lock_guard guard(lock);
  snapshot_.reset();  // `data` has changed, whether or not the file can be written
  std::error_code ec;
  // A symbolic link is written through, so that every save reaches the file the user linked; a file that
  // could not be read is moved aside instead, the link itself when it is one.
  const std::filesystem::path target = set_aside_ ? path : platform::follow_links(path);
  auto folder = target.parent_path();
  if (!folder.empty()) {
    std::filesystem::create_directories(folder, ec);
    if (ec) throw os_error(ec.value(), folder);
  }
  std::string text = json_text(data, 1, NEWLINE);
  auto tmp = target;
  tmp.replace_extension(".tmp");
  // The scratch file is ours: something else in its place (a pipe, a link) goes rather than be waited on or
  // written through.
  auto tmp_status = std::filesystem::symlink_status(tmp, ec);
  if (!ec && std::filesystem::exists(tmp_status) && !std::filesystem::is_regular_file(tmp_status) &&
      !std::filesystem::is_directory(tmp_status))
    std::filesystem::remove(tmp, ec);
  // The new text is on the disk before the rename publishes it: a power loss leaves the old file or the
  // new one, never an empty one.
  try {
    platform::write_file_synced(tmp, text);
  } catch (const std::system_error& e) {
    throw os_error(e.code(), tmp);
  }
  if (set_aside_) {
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
      auto bad = free_bad_name(path);
      platform::replace_file(path, bad);
      log_("Saved data in " + platform::path_to_utf8(path.filename()) +
           " could not be read; it was kept as " + platform::path_to_utf8(bad.filename()) + ".");
    }
    set_aside_ = false;
  }
  platform::replace_file(tmp, target);
  platform::sync_folder(folder);
}

void Store::add_history(const ojson& name, const ojson& point) {
  std::lock_guard guard(lock);
  auto found = data.find("history");
  if (found == data.end()) throw key_error("history");
  const ojson& old = *found;
  if (!old.is_array())
    throw type_error(std::string("can only concatenate list (not \"") + old.type_name() + "\") to list");
  ojson fresh = ojson::array();
  fresh.push_back(ojson{{"name", name}, {"point", point}});
  for (size_t i = 0; i < old.size() && fresh.size() < HISTORY_LIMIT; ++i) fresh.push_back(old[i]);
  data["history"] = std::move(fresh);
  save();
}

void Store::add_history(const std::string& name, const Point& point) {
  add_history(ojson(name), point_json(point));
}

SavedSnapshot::SavedSnapshot(ojson value) : data(std::move(value)) {
  if (!data.is_object()) return;
  for (auto it = data.begin(); it != data.end(); ++it) member_text.emplace(it.key(), json_text(it.value()));
}

std::shared_ptr<const SavedSnapshot> Store::snapshot() {
  std::lock_guard guard(lock);
  if (!snapshot_) snapshot_ = std::make_shared<const SavedSnapshot>(data);
  return snapshot_;
}

ojson Store::copy() {
  std::lock_guard guard(lock);
  return data;
}

ojson Store::copy(const std::string& key) {
  std::lock_guard guard(lock);
  auto it = data.find(key);
  return it == data.end() ? ojson() : *it;
}

}  // namespace zelvor
