// The Windows halves of the prerequisite code: environment, new files, console text and the elevation
// prompt (ShellExecuteEx with the verb "runas").
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <objbase.h>
#include <shellapi.h>

#include <vector>

#include "app/windows_setup/pc.h"
#include "platform/error.h"
#include "platform/windows/utf16.h"

namespace zelvor::windows_setup {

using platform::win::narrow;
using platform::win::widen;

std::optional<std::string> env_value(const std::string& name) {
  std::wstring w = widen(name);
  DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) {
    // Set but empty, or not set at all.
    return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::string>("");
  }
  std::vector<wchar_t> buf(n);
  DWORD got = GetEnvironmentVariableW(w.c_str(), buf.data(), n);
  if (got == 0 || got >= n) return std::nullopt;
  return narrow(std::wstring(buf.data(), got));
}

std::FILE* open_new_file(const std::filesystem::path& file) {
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    Kind kind = code == ERROR_FILE_EXISTS                                      ? Kind::FileExistsError
                : code == ERROR_PATH_NOT_FOUND || code == ERROR_FILE_NOT_FOUND ? Kind::FileNotFoundError
                                                                               : Kind::OSError;
    throw Error(kind, platform::win::last_error_text(code));
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | _O_WRONLY);
  if (fd < 0) {
    CloseHandle(h);
    throw Error(Kind::OSError, "Cannot open the new file.");
  }
  std::FILE* f = _fdopen(fd, "wb");
  if (!f) {
    _close(fd);
    throw Error(Kind::OSError, "Cannot open the new file.");
  }
  return f;
}

std::string console_text_to_utf8(const std::string& bytes) {
  // Console programs (sc, PowerShell) write to a pipe in the console's code page, the OEM one.
  if (bytes.empty()) return bytes;
  UINT cp = GetOEMCP();
  int n = MultiByteToWideChar(cp, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (n <= 0) return bytes;
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(cp, 0, bytes.data(), static_cast<int>(bytes.size()), w.data(), n);
  return narrow(w);
}

std::optional<std::uint32_t> elevate_and_wait(const std::filesystem::path& file,
                                              const std::string& parameters, std::chrono::seconds wait) {
  // The shell may hand the verb to extensions that need COM on this thread.
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  std::wstring wfile = file.wstring();
  std::wstring wparams = widen(parameters);
  SHELLEXECUTEINFOW info;
  ZeroMemory(&info, sizeof info);  // a fresh, zero-filled record for every call
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;  // 0x40: keep the started process's handle in hProcess
  info.hwnd = nullptr;
  info.lpVerb = L"runas";
  info.lpFile = wfile.c_str();
  info.lpParameters = wparams.c_str();
  info.lpDirectory = nullptr;
  info.nShow = SW_HIDE;
  BOOL started = ShellExecuteExW(&info);
  if (SUCCEEDED(com)) CoUninitialize();
  if (!started || !info.hProcess) return std::nullopt;  // the user said No, or the start failed
  struct Closer {
    HANDLE h;
    ~Closer() { CloseHandle(h); }
  } closer{info.hProcess};
  long long ms = static_cast<long long>(wait.count()) * 1000;
  DWORD limit = ms < 0 ? 0 : ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
  WaitForSingleObject(info.hProcess, limit);
  // A failed query leaves 1; a job still running reads as STILL_ACTIVE (259) and goes on unobserved.
  DWORD code = 1;
  GetExitCodeProcess(info.hProcess, &code);
  return static_cast<std::uint32_t>(code);
}

}  // namespace zelvor::windows_setup
