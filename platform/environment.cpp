/*
 * Reads a test time from the environment and rejects values out of range.
 */
#include "platform/environment.h"

#include "platform/text.h"

namespace zelvor::platform {

std::optional<double> test_seconds(const std::string& name, double limit) {
  auto text = environment_variable(name);
  if (!text) return std::nullopt;
  auto seconds = read_decimal_token(*text);
  // Written as !(x > 0) so that NaN fails too; a value equal to the limit passes.
  if (!seconds || !(*seconds > 0) || *seconds > limit) return std::nullopt;
  return seconds;
}

}  // namespace zelvor::platform
