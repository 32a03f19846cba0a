#include "platform/streams.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace zelvor::platform {

void print_line(std::string_view text) noexcept {
  static std::mutex m;
  try {
    std::string line(text);
    line += '\n';
    std::lock_guard lock(m);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    std::clearerr(stdout);  // a vanished reader must not silence later lines
  } catch (...) {
  }
}

}  // namespace zelvor::platform
