/*
 * Converts text between the program's UTF-8 and the system's UTF-16, and turns system error codes
 * into UTF-8 messages by way of narrow.
 */
#pragma once
// UTF-8 <-> UTF-16 for the Win32 calls; invalid input becomes U+FFFD instead of failing.
#include <windows.h>

#include <string>

namespace zelvor::platform::win {

inline std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  // The first call only measures. The length is passed explicitly, so embedded nulls survive and n
  // counts no terminator; a length of 0 would be an error, hence the early return above.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

inline std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

inline std::string last_error_text(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // A code the system has no text for still gives a message, such as "error 12345".
  std::wstring text = n && buf ? std::wstring(buf, n) : L"error " + std::to_wstring(code);
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
    text.pop_back();
  return narrow(text);
}

}  // namespace zelvor::platform::win
