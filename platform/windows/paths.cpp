/*
 * Finds the program's own file and the system's folders, reads the machine's identifier, and
 * reads, writes and replaces files through Win32 calls. The folder lookups keep no state between
 * calls; most throw when nothing is found, while home_folder falls back to a fixed root. The two
 * functions that change files throw on failure, whereas read_regular_file, follow_links and
 * machine_id answer with no value, the given path or empty text. A new file can be written with
 * write_file_synced first and then moved over the old one with replace_file.
 */
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <cwctype>
#include <system_error>
#include <vector>

#include "platform/error.h"
#include "platform/paths.h"
#include "platform/windows/utf16.h"

namespace zelvor::platform {

namespace {

std::wstring env(const wchar_t* name) {
  std::vector<wchar_t> buf(32767);
  DWORD n = GetEnvironmentVariableW(name, buf.data(), static_cast<DWORD>(buf.size()));
  // On success n leaves out the terminator; for a buffer that is too small it is the room needed,
  // so n >= size means nothing usable was copied. An unset and an empty variable both give empty
  // text.
  if (n == 0 || n >= buf.size()) return {};
  return std::wstring(buf.data(), n);
}

}  // namespace

std::filesystem::path executable_path() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) throw Error(Kind::OSError, "Cannot find the program's own executable.");
    // A full buffer means the name was cut: try again with more room.
    if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
    // The sizes go 260, 520, 1040 and so on up to 33280; a name that fills even that buffer ends
    // the loop with an error.
    if (buf.size() >= 32768) throw Error(Kind::OSError, "Cannot find the program's own executable.");
    buf.resize(buf.size() * 2);
  }
}

std::filesystem::path home_folder() {
  if (auto p = env(L"USERPROFILE"); !p.empty()) return p;
  auto drive = env(L"HOMEDRIVE"), rest = env(L"HOMEPATH");
  // Both parts are needed: "C:" alone would mean the current folder of that drive. "C:" and
  // "\Users\x" join to "C:\Users\x".
  if (!drive.empty() && !rest.empty()) return drive + rest;
  return L"C:\\";
}

namespace {

std::filesystem::path known_folder(REFKNOWNFOLDERID id, const char* what) {
  PWSTR p = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &p);
  std::wstring folder = SUCCEEDED(hr) && p ? std::wstring(p) : std::wstring();
  // The shell allocated the text, so it is freed on success and failure alike, after the copy and
  // before the throw below; null is allowed here.
  CoTaskMemFree(p);
  if (folder.empty()) throw Error(Kind::OSError, std::string("Cannot find the ") + what + " folder.");
  return folder;
}

}  // namespace

std::filesystem::path program_data_folder() { return known_folder(FOLDERID_ProgramData, "ProgramData"); }
std::filesystem::path program_files_folder() { return known_folder(FOLDERID_ProgramFiles, "Program Files"); }

namespace {

std::filesystem::path folder_of(UINT (*get)(LPWSTR, UINT), const char* what) {
  std::vector<wchar_t> buf(MAX_PATH);
  for (int tries = 0; tries < 4; ++tries) {
    UINT n = get(buf.data(), static_cast<UINT>(buf.size()));
    if (n == 0) break;
    if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
    buf.resize(n + 1);  // n is the room needed
  }
  throw Error(Kind::OSError, std::string("Cannot find the ") + what + " folder.");
}

}  // namespace

std::filesystem::path system_folder() { return folder_of(GetSystemDirectoryW, "system"); }
std::filesystem::path windows_folder() { return folder_of(GetSystemWindowsDirectoryW, "Windows"); }

std::string machine_id() {
  wchar_t value[128];
  DWORD size = sizeof value;
  // The 64-bit view: a 32-bit build must read the same value as a 64-bit one.
  LSTATUS rc = RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
                            RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, value, &size);
  if (rc != ERROR_SUCCESS) return "";
  // The size is in bytes and counts the terminator: a value of 36 letters gives 74 bytes, so 37
  // units, and 36 after the loop.
  size_t chars = size / sizeof(wchar_t);
  while (chars > 0 && value[chars - 1] == L'\0') --chars;
  return win::narrow(std::wstring(value, chars));
}

void replace_file(const std::filesystem::path& source, const std::filesystem::path& target) {
  // std::filesystem::rename onto an existing file can fail on Windows; MoveFileExW replaces it in one step.
  if (!MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    // Read before the text conversions below, which make system calls that could change the
    // thread's last error.
    DWORD code = GetLastError();
    throw std::filesystem::filesystem_error(
        "Cannot replace " + win::narrow(target.wstring()) + ": " + win::last_error_text(code), source, target,
        std::error_code(static_cast<int>(code), std::system_category()));
  }
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
  // A folder cannot be opened without FILE_FLAG_BACKUP_SEMANTICS; anything but a disk file is refused.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<std::string> out;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
      !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    // From here on an empty file gives an empty string, which the caller can tell from nullopt.
    out.emplace();
    char buf[65536];
    for (;;) {
      DWORD n = 0;
      if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
        // A read that fails midway drops what was gathered, so the caller never gets half a file.
        out.reset();
        break;
      }
      if (n == 0) break;
      out->append(buf, n);
    }
  }
  CloseHandle(h);
  return out;
}

std::filesystem::path follow_links(const std::filesystem::path& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return path;
  // Access 0 is enough to ask for the name, and backup semantics lets a folder open too. Without
  // FILE_FLAG_OPEN_REPARSE_POINT the handle is on the link's target, not on the link.
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return path;
  std::vector<wchar_t> buf(32768);
  DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  CloseHandle(h);
  if (n == 0 || n >= buf.size()) return path;
  std::wstring target(buf.data(), n);
  // The longer prefix is tested first because it also starts with the shorter one: "\\?\UNC\srv\a"
  // becomes "\\srv\a", and "\\?\C:\a" becomes "C:\a".
  if (target.rfind(L"\\\\?\\UNC\\", 0) == 0)
    target = L"\\\\" + target.substr(8);
  else if (target.rfind(L"\\\\?\\", 0) == 0)
    target = target.substr(4);
  return std::filesystem::path(target);
}

void write_file_synced(const std::filesystem::path& path, std::string_view bytes) {
  HANDLE h =
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            win::narrow(path.wstring()));
  // The error code comes in as an argument, so it is read before CloseHandle can replace it.
  auto fail = [&](DWORD code) {
    CloseHandle(h);
    throw std::system_error(static_cast<int>(code), std::system_category(), win::narrow(path.wstring()));
  };
  if (GetFileType(h) != FILE_TYPE_DISK) fail(ERROR_INVALID_FUNCTION);
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // WriteFile takes a 32-bit count, so 2.5 GiB goes out as 1, 1 and 0.5 GiB. Empty input skips
    // the loop and leaves a file of length zero.
    DWORD chunk = static_cast<DWORD>(left > (1u << 30) ? (1u << 30) : left);
    DWORD written = 0;
    if (!WriteFile(h, p, chunk, &written, nullptr)) fail(GetLastError());
    p += written;
    left -= written;
  }
  if (!FlushFileBuffers(h)) fail(GetLastError());
  if (!CloseHandle(h))
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            win::narrow(path.wstring()));
}

void sync_folder(const std::filesystem::path&) {}

}  // namespace zelvor::platform
