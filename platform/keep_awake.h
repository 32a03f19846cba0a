#pragma once
// Keeps the PC from sleeping while phones are driven. The display may still switch off.
#include <string>
#include <vector>

namespace zelvor::platform {

// Asks the system to stay awake (`on` true) or withdraws the request. Cheap to call every second; the
// supervisor does so. On Windows the request belongs to the calling thread (SetThreadExecutionState); on
// Linux a systemd-inhibit child holds a sleep lock while on; where neither exists nothing happens.
void keep_awake(bool on);

// The inhibitor command (POSIX only; tests swap in a harmless program). The program is started with a
// pipe on its input and must end when that input closes, so a crashed application leaves no holder behind.
void set_keep_awake_command(std::vector<std::string> argv);

// The process id of the child that holds the lock, 0 when none runs (always 0 on Windows).
long keep_awake_holder();

}  // namespace zelvor::platform
