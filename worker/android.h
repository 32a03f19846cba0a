#pragma once
// The Android phone run: adb test location providers driven by the position pump.
#include <chrono>
#include <string>
#include <vector>

#include "worker/pump.h"

namespace zelvor::worker {

// Test providers, registered in this order.
inline const std::vector<std::string> ANDROID_PROVIDERS{"gps", "network", "fused"};
inline constexpr int ANDROID_MIN_SDK = 31;  // Android 12
inline constexpr double ANDROID_KEEPALIVE = 1.0;
inline constexpr auto ADB_TIME_LIMIT = std::chrono::seconds(20);

// The adb program: ZELVOR_ADB, else "adb" on the search path; empty when neither gives one.
std::string adb_tool();

// The limit on one adb call: ADB_TIME_LIMIT, or the seconds in ZELVOR_TEST_ADB_LIMIT, which only tests set.
std::chrono::milliseconds adb_time_limit();

// Runs `adb -s SERIAL shell ARGS...` and returns its output (standard output followed by standard error,
// trimmed). With `check`, a non-zero exit, "Exception" or "Unknown command" in the output fails with
// RuntimeError and the first output line ("adb command failed" when empty). A missing tool fails with
// RuntimeError whatever `check` says; a call past its time limit fails with TimeoutError; a tool that
// cannot start fails with the system's error, one that crashes with OSError "adb ended abnormally (...)".
std::string adb(const std::string& serial, const std::vector<std::string>& args, bool check = true);

// "lat,lon" with exactly seven decimals each.
std::string android_position_text(double lat, double lon);

// The whole run for one phone: version check, mock-location permission, test providers, the pump, and
// the final removal of the providers.
Task<> run_android(std::string serial, Inbox& inbox, Events& events);

}  // namespace zelvor::worker
