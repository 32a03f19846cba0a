#pragma once
// Wall-clock time and the local calendar (the system's time zone, daylight saving included).
#include <ctime>

namespace zelvor::platform {

// Seconds since the Unix epoch, with a fraction.
double wall_clock();
// Local calendar time of `seconds` since the epoch; fails with OSError when the system cannot convert it.
std::tm local_time(double seconds);

}  // namespace zelvor::platform
