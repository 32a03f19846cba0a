#pragma once
// The phones' set-up inside the application: the hooks the page's phone actions run through, the Android
// phone's Wi-Fi set-up by hand, and the two background loops that set phones up by themselves (the Android
// Wi-Fi set-up and the iPhone trust watcher).
#include <functional>
#include <string>
#include <vector>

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

// The page's android_wifi: "pair" address code when a code is given, else "connect" address, each value
// one argument (never a shell), blanks around them dropped; an empty address or a value that begins with
// "-" is refused before adb runs. adb's output.
std::string android_wifi(const std::string& address, const std::string& code, const PhoneSetupHooks& hooks);

// The two background loops: the Android Wi-Fi set-up and the iPhone trust watcher, each until `stop` is
// requested (the trust watcher's per-phone watchers are cancelled and joined before it returns). What they
// do is said on `note`.
void android_setup_loop(AutoNote& note, const platform::StopSignal& stop);
void trust_watcher_loop(AutoNote& note, const platform::StopSignal& stop);

}  // namespace zelvor
