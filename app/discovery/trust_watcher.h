#pragma once
// The iPhone trust watcher: for the life of the window application, every iPhone plugged in by USB gets
// one watcher that keeps one lockdown connection open and asks the phone to pair about once a second
// until the user unlocks it and taps Trust; then it finishes the Wi-Fi set-up and says so in the
// automatic note.
//
// The iPhone library is synchronous, so each watcher runs on a thread of its own and the supervisor
// cancels one by firing the switch that every call of its connection waits on.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/discovery/pairing.h"
#include "app/discovery/serial_set.h"
#include "platform/stop_signal.h"

namespace zelvor::discovery {

inline constexpr const char* NOTE_UNLOCK = "Unlock the iPhone to continue.";
inline constexpr const char* NOTE_TAP_TRUST = "Tap Trust on the iPhone.";
inline constexpr const char* NOTE_DECLINED =
    "Trust was declined on the iPhone. Unplug and replug it to try again.";
// The note when the phone trusts this PC but the Wi-Fi step after it failed; `kind` names the failure.
std::string trusted_wifi_failed(const std::string& name, const std::string& kind);

struct TrustOptions {
  PairingOptions pairing;                       // device list, lockdown options, the iOS 17 tunnel pairing
  std::function<void(const std::string&)> say;  // the automatic note
  std::function<void(const std::string&)> log;  // one line to standard output
  SerialSet* done = nullptr;                    // auto_done
  std::chrono::milliseconds cycle{1'500};
  std::chrono::milliseconds connect_limit{15'000};
  std::chrono::milliseconds pair_limit{10'000};
  std::chrono::milliseconds retry_wait{800};
  platform::StopWait wait;  // the pause between cycles; empty: StopSignal::wait_for
};

class TrustSupervisor {
 public:
  explicit TrustSupervisor(TrustOptions options);
  // Cancels every watcher and joins its thread. A cancelled watcher ends at once when it waits between
  // attempts or on its connection; a tunnel pairing under way ends within its own time limit.
  ~TrustSupervisor();
  TrustSupervisor(const TrustSupervisor&) = delete;
  TrustSupervisor& operator=(const TrustSupervisor&) = delete;

  // One cycle without its wait: list the USB iPhones, start a watcher for each new one, forget finished
  // watchers and cancel those whose phone is gone.
  void cycle();
  // `ios_trust_supervisor`: cycles `cycle` apart until `stop` is requested, which ends the pause at once.
  // The watchers go on until the supervisor is destroyed.
  void run_forever(const platform::StopSignal& stop);

  // `ios_watching`: the serials that have a watcher.
  std::set<std::string> watching() const;
  // Waits until no watcher thread runs (cancelled ones included); false when `limit` passed first.
  bool wait_idle(std::chrono::milliseconds limit) const;

  struct Watch;
  struct State;

 private:
  std::shared_ptr<const TrustOptions> options_;
  std::shared_ptr<State> state_;
  // The supervisor's task table: serial -> its watcher. Touched only by cycle().
  std::map<std::string, std::shared_ptr<Watch>> tasks_;
  // Every watcher thread not yet joined, cancelled ones included; cycle() joins those that finished.
  std::vector<std::pair<std::shared_ptr<Watch>, std::thread>> threads_;
};

}  // namespace zelvor::discovery
