#include "app/discovery/trust_watcher.h"

#include <algorithm>
#include <optional>
#include <thread>

#include "app/discovery/time_limit.h"
#include "platform/error.h"

namespace zelvor::discovery {

using ios::lockdown::LockdownClient;

// One watcher: its serial, the switch that cancels it, and whether its thread has ended.
struct TrustSupervisor::Watch {
  std::string serial;
  std::uint64_t id = 0;
  ios::io::CancelPtr cancel = std::make_shared<ios::io::Cancel>();
  std::mutex m;
  std::condition_variable cv;
  bool cancelled = false;
  bool finished = false;

  void stop() {
    cancel->cancel();
    {
      std::lock_guard lock(m);
      cancelled = true;
    }
    cv.notify_all();
  }
  bool is_cancelled() {
    std::lock_guard lock(m);
    return cancelled;
  }
  // Waits `pause`; false when cancelled meanwhile.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(m);
    return !cv.wait_for(lock, d, [&] { return cancelled; });
  }
};

// What the supervisor and its watcher threads share. `watching` maps each watched serial to the id of its
// watcher, so that a cancelled watcher that ends late never removes the entry of its successor.
struct TrustSupervisor::State {
  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::map<std::string, std::uint64_t> watching;
  std::set<std::shared_ptr<Watch>> live;
  std::uint64_t next_id = 0;
  // The failure note last posted per plugged serial: a trusted phone whose Wi-Fi step keeps failing is
  // tried again every cycle, and saying the same thing again each time would only be noise.
  std::map<std::string, std::string> failure_notes;

  bool note_is_new(const std::string& serial, const std::string& note) {
    std::lock_guard lock(m);
    auto& last = failure_notes[serial];
    if (last == note) return false;
    last = note;
    return true;
  }

  bool watched_by(const std::string& serial, std::uint64_t id) const {
    std::lock_guard lock(m);
    auto it = watching.find(serial);
    return it != watching.end() && it->second == id;
  }
  void unwatch(const std::string& serial, std::uint64_t id) {
    {
      std::lock_guard lock(m);
      auto it = watching.find(serial);
      if (it != watching.end() && it->second == id) watching.erase(it);
    }
    cv.notify_all();
  }
};

std::string trusted_wifi_failed(const std::string& name, const std::string& kind) {
  return name + ": trusted; Wi-Fi set-up failed (" + kind +
         "). Press Set up Wi-Fi on the Set-up tab to try again.";
}

namespace {

enum class Note { NONE, LOCKED, PENDING };

// `ios_trust_watch(serial)`: one watcher, on its own thread, until success, decline, another failure,
// cancellation or the serial leaving `ios_watching`.
void ios_trust_watch(TrustSupervisor::State& state, TrustSupervisor::Watch& w, const TrustOptions& o) {
  auto lockdown = o.pairing.lockdown;
  lockdown.autopair = false;
  lockdown.stay_unpaired = true;
  lockdown.pair_timeout = std::chrono::milliseconds(0);  // one Pair request per attempt
  lockdown.cancel = w.cancel;
  std::unique_ptr<LockdownClient> client;
  try {
    run_within(o.connect_limit, w.cancel,
               [&] { client = ios::lockdown::create_using_usbmux(w.serial, "", lockdown); });
  } catch (const std::exception& e) {
    if (!w.is_cancelled()) o.log("iPhone connect failed: " + kind_name(e) + " " + e.what());
    return;
  }

  Note last = Note::NONE;
  while (state.watched_by(w.serial, w.id)) {
    std::optional<std::string> trusted;  // the phone's name once it trusts this PC
    try {
      if (!client->paired()) run_within(o.pair_limit, w.cancel, [&] { client->pair_and_start_session(); });
      std::string name = client->all_values().get_string("DeviceName").value_or("iPhone");
      trusted = name;
      std::string sentence = finish_ios_pairing(*client, name, o.pairing);
      o.say(sentence);
      o.done->insert(w.serial);
      return;
    } catch (const std::exception& e) {
      if (w.is_cancelled()) return;  // the supervisor's cancellation is no failure of the phone
      Kind kind = kind_of(e);
      if (kind == Kind::PasswordRequiredError) {
        if (last != Note::LOCKED) {
          last = Note::LOCKED;
          o.say(NOTE_UNLOCK);
        }
      } else if (kind == Kind::PairingDialogResponsePendingError) {
        if (last != Note::PENDING) {
          last = Note::PENDING;
          o.say(NOTE_TAP_TRUST);
        }
      } else if (kind == Kind::UserDeniedPairingError) {
        o.say(NOTE_DECLINED);
        return;
      } else {
        o.log(std::string("iPhone pairing: ") + kind_text(kind) + " " + e.what());
        // "Tap Trust" would now be plainly wrong: the phone trusts this PC and only the Wi-Fi step failed.
        if (trusted) {
          std::string note = trusted_wifi_failed(*trusted, kind_text(kind));
          if (state.note_is_new(w.serial, note)) o.say(note);
        }
        return;
      }
    }
    if (!w.pause(o.retry_wait)) return;
  }
}

}  // namespace

TrustSupervisor::TrustSupervisor(TrustOptions options)
    : options_(std::make_shared<const TrustOptions>(std::move(options))), state_(std::make_shared<State>()) {}

TrustSupervisor::~TrustSupervisor() {
  for (auto& [w, thread] : threads_) w->stop();
  for (auto& [w, thread] : threads_)
    if (thread.joinable()) thread.join();
}

void TrustSupervisor::cycle() {
  const TrustOptions& o = *options_;
  std::set<std::string> plugged;
  try {
    for (const auto& d : o.pairing.list_devices())
      if (d.connection_type == ios::usbmux::USB) plugged.insert(d.serial);
  } catch (...) {
    plugged.clear();  // Apple's service is missing or stopped: no iPhone counts as plugged
  }

  std::set<std::string> candidates;
  {
    std::lock_guard lock(state_->m);
    std::erase_if(state_->failure_notes, [&](const auto& entry) { return !plugged.count(entry.first); });
    for (const auto& s : plugged)
      if (!state_->watching.count(s)) candidates.insert(s);
  }
  for (const auto& serial : o.done->missing(candidates)) {
    auto w = std::make_shared<Watch>();
    w->serial = serial;
    {
      std::lock_guard lock(state_->m);
      w->id = ++state_->next_id;
      state_->watching[serial] = w->id;
      state_->live.insert(w);
    }
    tasks_[serial] = w;
    std::thread watcher([state = state_, w, options = options_] {
      try {
        ios_trust_watch(*state, *w, *options);
      } catch (...) {
        // A watcher never takes the process down.
      }
      state->unwatch(w->serial, w->id);
      {
        std::lock_guard lock(w->m);
        w->finished = true;
      }
      {
        std::lock_guard lock(state->m);
        state->live.erase(w);
      }
      state->cv.notify_all();
    });
    threads_.emplace_back(w, std::move(watcher));
  }

  // A thread whose watcher finished is at its last few steps: joining it does not wait for the phone.
  std::erase_if(threads_, [](auto& entry) {
    auto& [w, thread] = entry;
    {
      std::lock_guard lock(w->m);
      if (!w->finished) return false;
    }
    thread.join();
    return true;
  });

  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto& w = it->second;
    bool finished;
    {
      std::lock_guard lock(w->m);
      finished = w->finished;
    }
    if (finished) {
      it = tasks_.erase(it);
    } else if (!plugged.count(it->first)) {
      w->stop();
      state_->unwatch(w->serial, w->id);
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TrustSupervisor::run_forever(const platform::StopSignal& stop) {
  const TrustOptions& o = *options_;
  while (!stop.stop_requested()) {
    try {
      cycle();
    } catch (...) {
    }
    if (platform::pause(o.wait, o.cycle, stop)) return;
  }
}

std::set<std::string> TrustSupervisor::watching() const {
  std::lock_guard lock(state_->m);
  std::set<std::string> out;
  for (const auto& [serial, id] : state_->watching) out.insert(serial);
  return out;
}

bool TrustSupervisor::wait_idle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->m);
  return state_->cv.wait_for(lock, limit, [&] { return state_->live.empty(); });
}

}  // namespace zelvor::discovery
