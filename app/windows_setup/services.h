#pragma once
// The small checks that look at the PC: Apple's mobile-device service, Bonjour and Microsoft's runtime
// libraries on Windows; usbmuxd and avahi on Linux. Every check only reads and never fails: a program that
// cannot run or overruns its limit counts as the component being absent.
#include <filesystem>
#include <string>

#include "app/windows_setup/pc.h"

namespace zelvor::windows_setup {

inline constexpr const char* APPLE_SERVICE = "Apple Mobile Device Service";
inline constexpr const char* BONJOUR_SERVICE = "Bonjour Service";

// "ok" (running), "stopped" (installed but not running; a service that is starting or stopping counts as
// stopped) or "missing". On Linux the service is usbmuxd.
std::string driver_state(const Pc& pc);
bool driver_ok(const Pc& pc);
// The service that finds phones on Wi-Fi runs: Bonjour on Windows, avahi-daemon on Linux.
bool bonjour_ok(const Pc& pc);
// Both of Microsoft's runtime libraries lie in the system folder (System32, as the system names it).
bool vcredist_ok(const Pc& pc);
// Where vcredist_ok looks.
std::filesystem::path runtime_library(const Pc& pc, const std::string& file);

}  // namespace zelvor::windows_setup
