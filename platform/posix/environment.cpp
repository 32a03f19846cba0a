/*
 * Copies a variable's value out, keeping unset (nullopt) apart from set but empty.
 */
#include "platform/environment.h"

#include <cstdlib>

namespace zelvor::platform {

std::optional<std::string> environment_variable(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace zelvor::platform
