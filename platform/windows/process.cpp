#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cwctype>
#include <deque>
#include <mutex>

#include "platform/error.h"
#include "platform/line_splitter.h"
#include "platform/process.h"
#include "platform/win_command.h"
#include "platform/windows/utf16.h"

namespace zelvor::platform {

const std::uint32_t NO_WINDOW = CREATE_NO_WINDOW;

namespace {

using win::narrow;
using win::widen;

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE x) : h(x) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
  HANDLE release() {
    HANDLE x = h;
    h = nullptr;
    return x;
  }
};

[[noreturn]] void fail_os(const std::string& what, DWORD code) {
  throw Error(Kind::OSError, what + ": " + win::last_error_text(code));
}

// A pipe whose child end is inheritable and whose parent end is not. Nothing else is inheritable: the
// explicit handle list below makes sure the child gets these ends and no other handle of ours.
void make_pipe(Handle& read_end, Handle& write_end, bool child_reads) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &sa, 0)) fail_os("Cannot make a pipe", GetLastError());
  read_end.h = r;
  write_end.h = w;
  HANDLE parent_end = child_reads ? w : r;
  SetHandleInformation(parent_end, HANDLE_FLAG_INHERIT, 0);
}

HANDLE open_null(bool for_writing) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h = CreateFileW(L"NUL", for_writing ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         &sa, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail_os("Cannot open the null device", GetLastError());
  return h;
}

std::vector<std::string> inherited_environment() {
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return out;
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) out.push_back(narrow(p));
  FreeEnvironmentStringsW(block);
  return out;
}

std::wstring environment_block(const ChildOptions& o) {
  std::wstring block;
  for (const auto& entry : win::environment(inherited_environment(), o.env, o.env_remove)) {
    block += widen(entry);
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

bool is_file(const std::wstring& path) {
  DWORD attr = GetFileAttributesW(path.c_str());
  return attr != INVALID_FILE_ATTRIBUTES && !(attr & FILE_ATTRIBUTE_DIRECTORY);
}

bool has_extension(const std::string& name) {
  auto slash = name.find_last_of("\\/");
  auto dot = name.find_last_of('.');
  return dot != std::string::npos && (slash == std::string::npos || dot > slash);
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(sep, start);
    if (end == std::string::npos) end = s.size();
    if (end > start) parts.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string env_value(const char* name) {
  wchar_t buf[32767];
  DWORD n = GetEnvironmentVariableW(widen(name).c_str(), buf, 32767);
  return n && n < 32767 ? narrow(std::wstring(buf, n)) : std::string();
}

// The program search of the command processor: each folder of `path`, each extension of PATHEXT unless the
// name has one.
std::string search(const std::string& name, const std::string& path) {
  std::vector<std::string> exts{""};
  if (!has_extension(name)) {
    std::string pathext = env_value("PATHEXT");
    if (pathext.empty()) pathext = ".COM;.EXE;.BAT;.CMD";
    exts = split(pathext, ';');
  }
  bool has_folder = name.find_first_of("\\/:") != std::string::npos;
  std::vector<std::string> folders = has_folder ? std::vector<std::string>{""} : split(path, ';');
  for (const auto& folder : folders) {
    std::string base = folder.empty() ? name : folder + (folder.back() == '\\' || folder.back() == '/' ? "" : "\\") + name;
    for (const auto& ext : exts) {
      std::wstring candidate = widen(base + ext);
      if (is_file(candidate)) return base + ext;
    }
  }
  return "";
}

class WindowsChild : public Child {
 public:
  WindowsChild(HANDLE process, DWORD pid, HANDLE in, HANDLE out) : process_(process), pid_(pid), in_(in), out_(out) {}
  ~WindowsChild() override = default;

  long pid() const override { return static_cast<long>(pid_); }

  bool write(const std::string& bytes) override {
    std::lock_guard lock(write_mutex_);
    if (!in_.h) return false;
    size_t done = 0;
    while (done < bytes.size()) {
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1 << 20));
      DWORD n = 0;
      if (!WriteFile(in_.h, bytes.data() + done, chunk, &n, nullptr)) return false;
      done += n;
    }
    return true;
  }

  void close_stdin() override {
    std::lock_guard lock(write_mutex_);
    in_.reset();
  }

  std::string read_some() override {
    std::lock_guard lock(read_mutex_);
    return raw_read();
  }

  std::optional<std::string> read_line() override {
    std::lock_guard lock(read_mutex_);
    while (lines_.empty()) {
      std::string more = raw_read();
      if (more.empty()) return splitter_.finish();
      splitter_.feed(more, [this](std::string& line) {
        lines_.push_back(std::move(line));
        return true;
      });
    }
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }

  std::optional<int> wait_for(std::chrono::milliseconds limit) override {
    auto ms = limit.count() < 0 ? 0 : limit.count();
    DWORD step = ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
    if (WaitForSingleObject(process_.h, step) != WAIT_OBJECT_0) return std::nullopt;
    return exit_code();
  }

  int wait() override {
    WaitForSingleObject(process_.h, INFINITE);
    return exit_code();
  }

  bool running() override { return WaitForSingleObject(process_.h, 0) == WAIT_TIMEOUT; }

  void kill() override {
    if (running()) TerminateProcess(process_.h, 1);
  }

 private:
  int exit_code() {
    DWORD code = 0;
    if (!GetExitCodeProcess(process_.h, &code)) return -1;
    return static_cast<int>(code);
  }

  std::string raw_read() {
    if (!out_.h) return {};
    char buf[8192];
    DWORD n = 0;
    // A broken pipe is the end of the child's output.
    if (!ReadFile(out_.h, buf, sizeof buf, &n, nullptr) || n == 0) return {};
    return std::string(buf, n);
  }

  Handle process_;
  DWORD pid_;
  Handle in_, out_;
  std::mutex write_mutex_, read_mutex_;
  LineSplitter splitter_;
  std::deque<std::string> lines_;
};

}  // namespace

std::unique_ptr<Child> Child::start(const ChildOptions& o) {
  if (o.argv.empty()) throw Error(Kind::ValueError, "No program to start.");

  std::string program;
  auto path_it = std::find_if(o.env.begin(), o.env.end(), [](const auto& kv) { return _stricmp(kv.first.c_str(), "PATH") == 0; });
  program = search(o.argv[0], path_it != o.env.end() ? path_it->second : env_value("PATH"));
  if (program.empty()) throw Error(Kind::FileNotFoundError, "No such file or directory: '" + o.argv[0] + "'");

  // Child ends of the standard handles; stderr is the same handle as stdout when merged.
  Handle child_in, parent_in, parent_out, child_out, child_err;
  if (o.pipe_stdin)
    make_pipe(child_in, parent_in, true);
  else
    child_in.h = open_null(false);
  if (o.pipe_stdout)
    make_pipe(parent_out, child_out, false);
  else
    child_out.h = open_null(true);
  HANDLE err = child_out.h;
  if (!o.merge_stderr) {
    child_err.h = open_null(true);
    err = child_err.h;
  }

  // Only these handles reach the child, whatever else of ours is inheritable at this moment.
  std::vector<HANDLE> inherit{child_in.h, child_out.h};
  if (err != child_out.h) inherit.push_back(err);
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) fail_os("Cannot start '" + o.argv[0] + "'", GetLastError());
  struct AttrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrGuard() { DeleteProcThreadAttributeList(a); }
  } guard{attrs};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                 inherit.size() * sizeof(HANDLE), nullptr, nullptr))
    fail_os("Cannot start '" + o.argv[0] + "'", GetLastError());

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = child_in.h;
  si.StartupInfo.hStdOutput = child_out.h;
  si.StartupInfo.hStdError = err;
  if (!o.visible) {
    // Hidden start-up information hides the window also where CREATE_NO_WINDOW is ignored.
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  si.lpAttributeList = attrs;

  DWORD flags = win::creation_flags(o.creation_flags) | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  std::wstring application = widen(program);
  std::wstring command = widen(win::command_line(o.argv));
  std::wstring env = environment_block(o);
  std::wstring cwd = widen(o.cwd);

  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(application.c_str(), command.data(), nullptr, nullptr, TRUE, flags, env.data(),
                      cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi)) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
      throw Error(Kind::FileNotFoundError, "No such file or directory: '" + o.argv[0] + "'");
    if (code == ERROR_ACCESS_DENIED) throw Error(Kind::PermissionError, "Cannot start '" + o.argv[0] + "': " + win::last_error_text(code));
    fail_os("Cannot start '" + o.argv[0] + "'", code);
  }
  CloseHandle(pi.hThread);
  // The child's ends are closed here, so the parent sees the end of output once the child (and any
  // grandchild holding them) is gone.
  return std::make_unique<WindowsChild>(pi.hProcess, pi.dwProcessId, parent_in.release(), parent_out.release());
}

std::string which(const std::string& name) { return search(name, env_value("PATH")); }

}  // namespace zelvor::platform
