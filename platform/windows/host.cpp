/*
 * Gives the computer's DNS host name, empty when the system call fails, and the id of the current
 * process.
 */
#include <windows.h>

#include "platform/host.h"
#include "platform/windows/utf16.h"

namespace zelvor::platform {

std::string host_name() {
  wchar_t buf[256] = {};
  DWORD n = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return {};
  return win::narrow(std::wstring(buf, n));
}

long process_id() { return static_cast<long>(GetCurrentProcessId()); }

}  // namespace zelvor::platform
