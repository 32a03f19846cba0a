/*
 * Asks the system for the host name, empty on failure, and the process number.
 */
#include <unistd.h>

#include <climits>

#include "platform/host.h"

namespace zelvor::platform {

std::string host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

long process_id() { return static_cast<long>(::getpid()); }

}  // namespace zelvor::platform
