#pragma once
// The address that last reached each phone (wifi_hosts.json in the data folder), so that a search can
// start there. A convenience only: a missing, broken or unwritable file never fails a call.
#include <filesystem>
#include <optional>
#include <string>

namespace zelvor::wifi {

// ~/.brimsel/wifi_hosts.json, formed from the home folder once.
const std::filesystem::path& cache_path();

// The address stored under `udid` (a cache key), or none.
std::optional<std::string> remembered(const std::string& udid);
// Stores `host` under `udid`; a file that cannot be read is started afresh.
void remember(const std::string& udid, const std::string& host);
// Removes `udid`; the file is written only when the key held a value other than null.
void forget(const std::string& udid);

// The same on another file (tests).
std::optional<std::string> remembered(const std::filesystem::path& file, const std::string& udid);
void remember(const std::filesystem::path& file, const std::string& udid, const std::string& host);
void forget(const std::filesystem::path& file, const std::string& udid);

}  // namespace zelvor::wifi
