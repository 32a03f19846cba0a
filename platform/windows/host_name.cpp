/*
 * Asks Windows for the DNS host name and returns it as narrow text, or empty on failure.
 */
#include "platform/host_name.h"

#include <windows.h>

#include "platform/windows/utf16.h"

namespace zelvor::platform {

std::string host_name() {
  wchar_t name[256] = {};
  DWORD size = sizeof name / sizeof name[0];
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return "";
  return win::narrow(std::wstring(name, size));
}

}  // namespace zelvor::platform
