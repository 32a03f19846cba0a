/*
 * Copies the argv entries into strings, the program name included.
 */
#include "platform/arguments.h"

namespace zelvor::platform {

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace zelvor::platform
