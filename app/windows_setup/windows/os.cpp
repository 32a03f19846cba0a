// The Windows halves of the prerequisite code: environment, new files, folders only administrators can
// change, signatures, console text and the elevation prompt (ShellExecuteEx with the verb "runas").
#include <windows.h>
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <objbase.h>
#include <sddl.h>
#include <shellapi.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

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

namespace {

// Administrators, the system and the installer service: the accounts an administrators-only folder may
// let change it.
bool trusted_account(PSID sid) {
  if (!sid || !IsValidSid(sid)) return false;
  if (IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || IsWellKnownSid(sid, WinLocalSystemSid)) return true;
  LPWSTR text = nullptr;
  bool installer = false;
  if (ConvertSidToStringSidW(sid, &text)) {
    installer = std::wstring(text) == L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
    LocalFree(text);
  }
  return installer;
}

// Rights that change a folder or what it holds.
constexpr ACCESS_MASK CHANGE_RIGHTS = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD |
                                      FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER |
                                      GENERIC_WRITE | GENERIC_ALL;

// `path` (a folder when `folder_only`) belongs to a trusted account and no other account may change it.
bool owned_by_administrators(const std::filesystem::path& path, bool folder_only) {
  // The entry itself, never what a link or junction there points at.
  HANDLE h = CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  struct Closer {
    HANDLE h;
    ~Closer() { CloseHandle(h); }
  } closer{h};
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return false;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return false;
  if (folder_only && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                      nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return false;
  struct Freer {
    PSECURITY_DESCRIPTOR sd;
    ~Freer() { LocalFree(sd); }
  } freer{sd};
  // No access list at all lets everyone do everything.
  if (!trusted_account(owner) || !dacl) return false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return false;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE || header->AceType == ACCESS_DENIED_CALLBACK_ACE_TYPE)
      continue;
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;  // applies to what is made inside, not the entry
    // A conditional grant (the system's package folders carry them) is read as if its condition always
    // held: its rights are the most it can give.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE)
      return false;  // kinds this check does not read
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & CHANGE_RIGHTS) && !trusted_account(&allowed->SidStart)) return false;
  }
  return true;
}

}  // namespace

bool admin_only_folder(const std::filesystem::path& folder) {
  // New: owned by the administrators, full control for them and the system, read for users, nothing
  // inherited from ProgramData (which lets every user add files and folders).
  PSECURITY_DESCRIPTOR made = nullptr;
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(
          L"O:BAG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", SDDL_REVISION_1, &made,
          nullptr)) {
    SECURITY_ATTRIBUTES sa{sizeof sa, made, FALSE};
    CreateDirectoryW(folder.c_str(), &sa);  // an existing folder is checked below like a new one
    LocalFree(made);
  }
  return owned_by_administrators(folder, true);
}

bool admin_owned(const std::filesystem::path& path) { return owned_by_administrators(path, false); }

HeldFile hold_file(const std::filesystem::path& file) {
  // Readers may share it; writers, renames and deletions fail while it is held.
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  return HeldFile(h, [](void* p) { CloseHandle(static_cast<HANDLE>(p)); });
}

Signature file_signature(const std::filesystem::path& file) {
  std::wstring path = file.wstring();
  WINTRUST_FILE_INFO info;
  ZeroMemory(&info, sizeof info);
  info.cbStruct = sizeof info;
  info.pcwszFilePath = path.c_str();
  WINTRUST_DATA data;
  ZeroMemory(&data, sizeof data);
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &info;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  Signature out;
  out.status = status == ERROR_SUCCESS ? "Valid" : status == TRUST_E_NOSIGNATURE ? "NotSigned" : "Invalid";
  if (status == ERROR_SUCCESS) {
    CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData);
    CRYPT_PROVIDER_SGNR* signer = provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    CRYPT_PROVIDER_CERT* cert = signer ? WTHelperGetProvCertFromChain(signer, 0) : nullptr;
    if (cert && cert->pCert) {
      CERT_NAME_BLOB* name = &cert->pCert->pCertInfo->Subject;
      DWORD type = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;
      DWORD n = CertNameToStrW(X509_ASN_ENCODING, name, type, nullptr, 0);
      if (n > 1) {
        std::vector<wchar_t> buf(n);
        CertNameToStrW(X509_ASN_ENCODING, name, type, buf.data(), n);
        out.subject = narrow(std::wstring(buf.data()));
      }
    }
  }
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return out;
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
