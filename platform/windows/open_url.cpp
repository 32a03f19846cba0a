/*
 * Hands a URL to the shell, which opens it with the program registered for it; a failure is not
 * reported to the caller.
 */
#include "platform/open_url.h"

#include <windows.h>
#include <shellapi.h>

#include <string>

namespace zelvor::platform {

namespace {
std::wstring widen(const std::string& s) {
  if (s.empty()) return L"";
  // Given an explicit length, the call counts no terminator, so n is exactly the string's size.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}
}  // namespace

void open_url(const std::string& url) {
  std::wstring w = widen(url);
  ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace zelvor::platform
