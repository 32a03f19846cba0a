#pragma once
// The adb runner and the download of Google's platform tools when the PC has no adb.
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/stop_signal.h"

namespace zelvor::discovery {

inline constexpr const char* ADB_STILL_DOWNLOADING =
    "Android support is still downloading. Try again in a minute.";
inline constexpr const char* ADB_READY = "Android support is ready.";
inline constexpr const char* UNSAFE_DOWNLOAD = "Unsafe file in the download.";
inline constexpr std::chrono::milliseconds ADB_LIMIT{30'000};

// Runs `tool` with `args` (no shell) and returns its output trimmed at both ends. Fails with ValueError
// ADB_STILL_DOWNLOADING when there is no tool (nothing started), the start failure of the child process,
// or TimeoutError when `limit` passes (the child is ended), or OSError "adb ended abnormally (...)" when it
// crashes. The exit code is not looked at. The output is standard output followed by standard error.
std::string adb_with(const std::optional<std::string>& tool, const std::vector<std::string>& args,
                     std::chrono::milliseconds limit = ADB_LIMIT);
// The same with the tool that links::adb_path() finds now.
std::string adb(const std::vector<std::string>& args);
// True for the runner's failures (no tool, a tool that cannot start or crashes, the time limit), which
// callers that only look treat as "adb is not usable now".
bool is_adb_failure(const std::exception& e);

// Only adb's standard output (standard error dropped), untrimmed: device lists are read from it, so an
// error text from adb can never look like a phone.
std::string adb_stdout_with(const std::optional<std::string>& tool, const std::vector<std::string>& args,
                            std::chrono::milliseconds limit = ADB_LIMIT);

// The archive address for this platform.
#ifdef _WIN32
inline constexpr const char* ADB_URL =
    "https://dl.google.com/android/repository/platform-tools-latest-windows.zip";
#else
inline constexpr const char* ADB_URL =
    "https://dl.google.com/android/repository/platform-tools-latest-linux.zip";
#endif

struct FetchOptions {
  std::string url = ADB_URL;
  std::filesystem::path data_dir;  // the archive's top folder "platform-tools" lands in here
  std::function<std::optional<std::string>()> find_tool;  // adb_path
  std::function<void(const std::string&)> note;           // the automatic note
  std::function<void(const std::string&)> log;            // one line to standard output
  platform::StopWait wait;                  // the pause between attempts; empty: StopSignal::wait_for
  std::chrono::milliseconds limit{60'000};  // on connecting and on each wait for data
  std::chrono::milliseconds total_limit{30 * 60'000};  // on the whole transfer: a slow link still gets there
  std::size_t max_bytes = 120'000'000;
  int attempts = 3;
  std::chrono::milliseconds pause{30'000};
  std::string ca_file;  // extra trust anchors (tests); empty: the system's
};

// The download job: nothing when a tool is found; else up to `attempts` downloads, each unpacked into
// `data_dir` after every member has passed the safety check, until a tool is found. A stop request ends
// the job at once and quietly, also during a transfer or a pause (a started unpacking runs to its end).
void fetch_adb(const FetchOptions& options, const platform::StopSignal* stop = nullptr);
// The same into the application's data folder, with adb_path and standard output.
void fetch_adb(const std::filesystem::path& data_dir, std::function<void(const std::string&)> note,
               const platform::StopSignal& stop);

// Google's platform tools unpack to some tens of megabytes.
inline constexpr std::size_t MAX_UNPACKED = 1'000'000'000;

// Checks every member of a zip archive held in memory, then unpacks them all into `root`. Fails with
// RuntimeError UNSAFE_DOWNLOAD (nothing written) when a member would land outside `root`, has an absolute
// name or a drive letter, or is a symbolic link; with a BadZipFile error when the bytes are no whole
// archive, or when the members announce or unpack to more than `max_unpacked` bytes together.
void unpack_zip(const std::string& bytes, const std::filesystem::path& root,
                std::size_t max_unpacked = MAX_UNPACKED);

}  // namespace zelvor::discovery
