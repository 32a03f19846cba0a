#pragma once
// The supervisor: once a second it keeps the PC awake while links exist, restarts dropped links after a
// short back-off, and ends an idle window application.
#include <chrono>
#include <functional>
#include <string>

#include "app/links/table.h"
#include "platform/stop_signal.h"
#include "platform/clock.h"

namespace zelvor::links {

// What the supervisor needs of the application, set once at start.
struct SuperviseHooks {
  bool auto_quit = false;                              // false with "--no-window"
  std::function<bool()> server_set;                    // the HTTP server is bound
  std::function<void()> shutdown_server;               // asks the server to stop; returns at once
  std::function<double()> last_poll;                   // wall-clock seconds of the page's latest state poll
  std::function<double()> now = platform::wall_clock;  // wall clock
  std::function<void(bool)> keep_pc_awake;             // empty: platform::keep_awake
  std::function<void(const std::string&)> print;       // one log line; empty: standard output
  std::chrono::milliseconds pause{1000};
};

// Page silence after which an idle program ends (more than this many seconds).
inline constexpr double IDLE_QUIT_SECONDS = 120.0;

// One pass: keep-awake, restarts, idle end. A failure of any step skips the rest of the pass and is
// printed as "Reconnect failed: <kind> <message>".
void supervise_pass(LinkTable& table, const SuperviseHooks& hooks);

// Passes with a pause after each, until `stop` is requested; the request ends the pause at once.
void supervise(LinkTable& table, const SuperviseHooks& hooks, const platform::StopSignal& stop);

}  // namespace zelvor::links
