#include <windows.h>

#include "platform/stdin_read.h"

namespace zelvor::platform {

std::string read_stdin_some() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return {};
  char buf[4096];
  DWORD got = 0;
  // A pipe whose writer closed reports ERROR_BROKEN_PIPE: that is the end of input.
  if (!ReadFile(in, buf, sizeof buf, &got, nullptr) || got == 0) return {};
  return std::string(buf, got);
}

}  // namespace zelvor::platform
