#pragma once
// The phones' set-up inside the application: the page's phone actions (pair_wifi, devmode, android_wifi)
// and the two background loops that set phones up by themselves (the Android Wi-Fi set-up and the iPhone
// trust watcher).
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/actions.h"
#include "app/discovery/pairing.h"
#include "platform/stop_signal.h"

namespace zelvor {

class AutoNote;

inline constexpr const char* ANDROID_ADDRESS_HINT =
    "Enter the address shown on the phone, like 192.168.1.20:37000";

struct PhoneSetupHooks {
  std::function<discovery::PairingOptions()> pairing;                    // the iPhone library's settings
  std::function<std::string(const std::vector<std::string>& args)> adb;  // the adb runner
};

// The running program's: Apple's device service, the default pair records, adb_path().
PhoneSetupHooks program_phone_hooks();

// android_wifi: "pair" address code, or "connect" address, each value one argument (never a shell);
// an empty address or a value that begins with "-" is refused before adb runs.
nlohmann::ordered_json android_wifi_action(const nlohmann::json& body, const PhoneSetupHooks& hooks);

// pair_wifi: every iPhone on USB set up for Wi-Fi, their sentences joined with one blank.
nlohmann::ordered_json pair_wifi_action(const PhoneSetupHooks& hooks);
// devmode: the Developer Mode switch revealed on the iPhone on USB.
nlohmann::ordered_json devmode_action(const PhoneSetupHooks& hooks);

// The two background loops: the Android Wi-Fi set-up and the iPhone trust watcher, each until `stop` is
// requested (the trust watcher's per-phone watchers are cancelled and joined before it returns). What they
// do is said on `note`.
void android_setup_loop(AutoNote& note, const platform::StopSignal& stop);
void trust_watcher_loop(AutoNote& note, const platform::StopSignal& stop);

}  // namespace zelvor
