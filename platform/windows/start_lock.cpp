#include <windows.h>

#include <cstdint>
#include <cwctype>
#include <string>

#include "platform/start_lock.h"

namespace zelvor::platform {

struct StartLock::Impl {
  HANDLE mutex = nullptr;
  bool held = false;
};

namespace {

// The mutex's name: the session's namespace, and a hash of the data folder (a name may hold no backslash),
// so the starts of one user share it and another user's or a test's other folder does not.
std::wstring mutex_name(const std::filesystem::path& data_dir) {
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a over the folder's letters, case folded
  for (wchar_t c : std::filesystem::absolute(data_dir).lexically_normal().wstring()) {
    h ^= static_cast<std::uint64_t>(std::towlower(static_cast<wint_t>(c)));
    h *= 1099511628211ull;
  }
  wchar_t hex[17];
  for (int i = 15; i >= 0; --i, h >>= 4) hex[i] = L"0123456789abcdef"[h & 15];
  hex[16] = L'\0';
  return std::wstring(L"Local\\Zelvor.start.") + hex;
}

}  // namespace

StartLock::StartLock(const std::filesystem::path& data_dir, std::chrono::milliseconds limit)
    : impl_(std::make_unique<Impl>()) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  std::wstring name;
  try {
    name = mutex_name(data_dir);
  } catch (...) {
    return;
  }
  impl_->mutex = CreateMutexW(nullptr, FALSE, name.c_str());
  if (!impl_->mutex) return;
  DWORD wait = WaitForSingleObject(impl_->mutex, static_cast<DWORD>(limit.count()));
  // An abandoned mutex (its holder ended while starting) is ours now all the same.
  impl_->held = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
}

StartLock::~StartLock() {
  if (impl_->held) ReleaseMutex(impl_->mutex);
  if (impl_->mutex) CloseHandle(impl_->mutex);
}

bool StartLock::held() const { return impl_->held; }

}  // namespace zelvor::platform
