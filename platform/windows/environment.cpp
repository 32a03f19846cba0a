/*
 * Reads one environment variable, growing the buffer until the value fits.
 */
#include <windows.h>

#include <vector>

#include "platform/environment.h"
#include "platform/windows/utf16.h"

namespace zelvor::platform {

std::optional<std::string> environment_variable(const std::string& name) {
  std::wstring w = win::widen(name);
  for (DWORD size = 256;;) {
    std::vector<wchar_t> buf(size);
    // A length of zero can mean an empty value or a missing variable; the cleared error code tells
    // them apart.
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(w.c_str(), buf.data(), size);
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < size) return win::narrow(std::wstring(buf.data(), n));
    size = n;  // too small: n is the room needed
  }
}

}  // namespace zelvor::platform
