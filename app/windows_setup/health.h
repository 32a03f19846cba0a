#pragma once
// The page's table of the PC's prerequisites: one row [label, detail, ok] per thing the program needs.
#include <nlohmann/json.hpp>

#include "app/windows_setup/pc.h"

namespace zelvor::windows_setup {

inline constexpr const char* ADB_MISSING = "Downloading on first start. Needs internet.";
inline constexpr const char* BONJOUR_MISSING =
    "Not running. USB still works; install 'Bonjour Print Services' for Wi-Fi search";
inline constexpr const char* AVAHI_MISSING =
    "Not running. USB still works; install and start avahi-daemon for Wi-Fi search";
inline constexpr const char* VCREDIST_MISSING =
    "Missing. Install 'Microsoft Visual C++ Redistributable' from learn.microsoft.com";

// The rows, in order: the C++ runtime and the iPhone library the program is built with; Apple's connection
// service with its device count (usbmuxd on Linux); the Android tool; the Wi-Fi discovery service (Bonjour,
// or avahi on Linux); the Windows C++ runtime (Windows only); the phones seen on Wi-Fi; one row per phone on
// USB. Runs one full device scan (waiting for a scan in progress); fails only when the scan fails.
nlohmann::ordered_json health(const Pc& pc);

}  // namespace zelvor::windows_setup
