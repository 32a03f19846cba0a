#pragma once
// The device record (one offered phone connection: one phone over one link) as the scan builds it, its
// link key and every note text the page can show for it.
#include <string>

#include "app/links/device_record.h"

namespace zelvor::discovery {

using Record = links::DeviceRecord;

inline constexpr const char* NOTE_DEVMODE_OFF = "Developer Mode is off";
inline constexpr const char* NOTE_FOUND_ON_WIFI = "Found on Wi-Fi";
inline constexpr const char* NOTE_SAVED_NOT_SEEN =
    "Saved, but not seen on Wi-Fi. Unlock it, keep it awake, same network as this PC";
inline constexpr const char* NOTE_PAIRED = "Paired for Wi-Fi. Connect will search your network for it";
inline constexpr const char* NOTE_OLD_PAIRING =
    "Old Wi-Fi pairing. Plug in once and press Set up Wi-Fi (iPhone) again";
inline constexpr const char* NOTE_ALLOW_DEBUGGING = "Allow USB debugging on the phone";
inline constexpr const char* PAIRED_ONLY_NAME = "iPhone (paired for Wi-Fi)";

// "Unlock and tap Trust (" + kind + ")": a USB iPhone whose lockdown connection failed.
std::string trust_note(const std::string& error_kind);
// "Seen on Wi-Fi but not answering (" + kind + ")": a network device whose lockdown connection failed.
std::string not_answering_note(const std::string& error_kind);

// platform + "|" + id + "|" + link.
std::string link_key(const std::string& platform, const std::string& id, const std::string& link);

// A record with the six members every record has; no online state, key, model or Developer Mode flag.
Record make_record(const std::string& platform, const std::string& id, const std::string& link,
                   const std::string& name, const std::string& version, const std::string& note);

// An Android serial names a Wi-Fi link when it holds ":" (address:port) or "._adb" (found by adb's own
// network discovery).
std::string android_link(const std::string& serial);

}  // namespace zelvor::discovery
