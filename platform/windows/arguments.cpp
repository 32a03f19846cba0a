/*
 * Takes the arguments from the process's UTF-16 command line, because the narrow argv can lose
 * characters outside the active code page; argv is used only when the split fails.
 */
#include <windows.h>
#include <shellapi.h>

#include "platform/arguments.h"
#include "platform/windows/utf16.h"

namespace zelvor::platform {

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!wide) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(win::narrow(wide[i]));
  LocalFree(wide);
  return out;
}

}  // namespace zelvor::platform
