/*
 * Reads the system clock as double seconds; setting the PC's time can move it backwards.
 */
#include "platform/clock.h"

#include <chrono>

namespace zelvor::platform {

double wall_clock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace zelvor::platform
