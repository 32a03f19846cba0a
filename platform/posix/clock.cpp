#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/error.h"

namespace zelvor::platform {

std::tm local_time(double seconds) {
  if (!std::isfinite(seconds)) throw Error(Kind::OSError, "time out of range");
  std::time_t t = static_cast<std::time_t>(std::floor(seconds));
  std::tm out{};
  tzset();  // localtime_r need not pick up a changed TZ by itself
  if (!localtime_r(&t, &out))
    throw Error(Kind::OSError, std::string("[Errno ") + std::to_string(errno) + "] " + std::strerror(errno));
  return out;
}

}  // namespace zelvor::platform
