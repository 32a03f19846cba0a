#pragma once
// The Android automatic Wi-Fi set-up: an Android phone plugged in by USB with debugging allowed is switched
// to adb over TCP on port 5555 and connected by its Wi-Fi address, so the user can unplug the cable.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/discovery/serial_set.h"
#include "platform/stop_signal.h"

namespace zelvor::discovery {

// A serial must match this as a whole before any command runs with it.
inline constexpr const char* SAFE_SERIAL = "^[A-Za-z0-9._:-]{3,80}$";
bool safe_serial(const std::string& serial);

inline constexpr const char* ANDROID_DEFAULT_NAME = "Android phone";
// name + ": connect the phone to the same Wi-Fi as this PC to use it without the cable."
std::string same_wifi_note(const std::string& name);

struct AndroidSetupOptions {
  // One adb command: its output (standard output and error joined, trimmed), or one of the runner's
  // three failures (no tool, not startable, time limit).
  std::function<std::string(const std::vector<std::string>&)> adb;
  std::function<double()> now;                  // wall-clock seconds
  platform::StopWait wait;                      // the pauses; empty: StopSignal::wait_for
  std::function<void(const std::string&)> say;  // the automatic note
  std::function<void(const std::string&)> log;  // one line to standard output
  SerialSet* done = nullptr;                    // auto_done
  std::chrono::milliseconds pass_pause{4'000};
  std::chrono::milliseconds connect_pause{2'000};
  double retry_seconds = 20;
};

class AndroidSetup {
 public:
  explicit AndroidSetup(AndroidSetupOptions options);
  // `auto_setup`: a pass, then the pause between passes, until `stop` is requested; a failing pass is
  // logged. The request ends a pause at once; an adb command under way runs to its end or time limit.
  void auto_setup(const platform::StopSignal& stop);
  // `auto_android`: one pass over the phones adb lists. A stop request during the pause before a phone's
  // Wi-Fi connect ends the pass there.
  void auto_android(const platform::StopSignal* stop = nullptr);
  // The phone's IPv4 address on wlan0, from its route table or else from wlan0's own addresses.
  std::optional<std::string> wlan_address(const std::string& serial);
  // `auto_tried`: serial -> wall-clock time of the last automatic attempt.
  std::map<std::string, double> auto_tried() const { return tried_; }

 private:
  void attempt(const std::string& serial, const platform::StopSignal& stop);
  AndroidSetupOptions o_;
  std::map<std::string, double> tried_;  // used by the set-up's own thread only
};

}  // namespace zelvor::discovery
