/*
 * Blocks for one chunk of standard input, at most 4096 bytes; empty means end or a read error.
 */
#include <unistd.h>

#include <cerrno>

#include "platform/stdin_read.h"

namespace zelvor::platform {

std::string read_stdin_some() {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
  }
}

}  // namespace zelvor::platform
