/*
 * Converts seconds since 1970 into local calendar time, throwing for values it cannot represent.
 */
#include <windows.h>

#include <cmath>
#include <string>

#include "platform/clock.h"
#include "platform/error.h"

namespace zelvor::platform {

std::tm local_time(double seconds) {
  if (!std::isfinite(seconds)) throw Error(Kind::OSError, "time out of range");
  // Rounds down rather than towards zero, so -0.5 belongs to second -1.
  __time64_t t = static_cast<__time64_t>(std::floor(seconds));
  std::tm out{};
  if (_localtime64_s(&out, &t) != 0) throw Error(Kind::OSError, "[Errno 22] Invalid argument");
  return out;
}

}  // namespace zelvor::platform
