#include <windows.h>

#include "platform/keep_awake.h"

namespace zelvor::platform {

void keep_awake(bool on) {
  // ES_CONTINUOUS | ES_SYSTEM_REQUIRED keeps the system (not the display) awake for this thread;
  // ES_CONTINUOUS alone withdraws it. The result is not needed.
  SetThreadExecutionState(on ? (ES_CONTINUOUS | ES_SYSTEM_REQUIRED) : ES_CONTINUOUS);
}

void set_keep_awake_command(std::vector<std::string>) {}

long keep_awake_holder() { return 0; }

}  // namespace zelvor::platform
