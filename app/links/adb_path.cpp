/*
 * Splits the adb lookup in two: adb_path gathers the search result and the tools folder, and
 * adb_path_from chooses between them.
 */
#include "app/links/adb_path.h"

#include "platform/paths.h"
#include "platform/process.h"

namespace zelvor::links {

std::filesystem::path tools_folder() { return platform::data_folder() / "platform-tools"; }

std::optional<std::string> adb_path_from(const std::string& on_path, const std::filesystem::path& tools) {
  if (!on_path.empty()) return on_path;
  std::error_code ec;
  auto file = tools / ADB_TOOL_NAME;
  // With the error code, a folder that cannot be read counts as no file instead of throwing.
  if (std::filesystem::is_regular_file(file, ec)) return platform::path_to_utf8(file);
  return std::nullopt;
}

std::optional<std::string> adb_path() {
  try {
    return adb_path_from(platform::which("adb"), tools_folder());
  } catch (...) {
    return std::nullopt;  // an odd home folder must not stop a worker from starting
  }
}

}  // namespace zelvor::links
