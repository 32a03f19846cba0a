#pragma once
// Where the Android tool is: one already on this PC, or the copy the program downloaded itself.
#include <filesystem>
#include <optional>
#include <string>

namespace zelvor::links {

// The file name of the downloaded tool inside the tools folder.
#ifdef _WIN32
inline constexpr const char* ADB_TOOL_NAME = "adb.exe";
#else
inline constexpr const char* ADB_TOOL_NAME = "adb";
#endif

// The downloaded platform tools: .brimsel/platform-tools in the user's home folder.
std::filesystem::path tools_folder();

// The adb to use: the first "adb" on the program search path, else the downloaded copy in the tools
// folder when that file exists, else none. Searched afresh on every call (nothing cached).
std::optional<std::string> adb_path();

// The choice itself: `on_path` is what the program search found (empty for nothing).
std::optional<std::string> adb_path_from(const std::string& on_path, const std::filesystem::path& tools);

}  // namespace zelvor::links
