#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <mutex>

#include "platform/child_reader.h"
#include "platform/error.h"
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
  Handle(Handle&& other) noexcept : h(other.release()) {}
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

// The same with a parent end open for overlapped reads or writes (anonymous pipes have none), so that one
// thread can wait on every pipe and the process at once. The child's end is an ordinary one.
void make_overlapped_pipe(Handle& read_end, Handle& write_end, bool child_reads) {
  static std::atomic<unsigned long> serial{0};
  std::wstring name = L"\\\\.\\pipe\\zelvor-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                      std::to_wstring(serial.fetch_add(1));
  DWORD access = (child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) | FILE_FLAG_OVERLAPPED |
                 FILE_FLAG_FIRST_PIPE_INSTANCE;
  HANDLE parent =
      CreateNamedPipeW(name.c_str(), access, PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                       65536, 65536, 0, nullptr);
  if (parent == INVALID_HANDLE_VALUE) fail_os("Cannot make a pipe", GetLastError());
  Handle parent_end(parent);
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE child = CreateFileW(name.c_str(), child_reads ? GENERIC_READ : GENERIC_WRITE, 0, &sa, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (child == INVALID_HANDLE_VALUE) fail_os("Cannot make a pipe", GetLastError());
  Handle child_end(child);
  // The child's end has just connected; this only confirms it (an overlapped handle needs an OVERLAPPED).
  OVERLAPPED ov{};
  Handle connected(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ov.hEvent = connected.h;
  if (!ConnectNamedPipe(parent_end.h, &ov) && GetLastError() != ERROR_PIPE_CONNECTED)
    fail_os("Cannot make a pipe", GetLastError());
  (child_reads ? read_end : write_end).h = child_end.release();
  (child_reads ? write_end : read_end).h = parent_end.release();
}

HANDLE open_null(bool for_writing) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h = CreateFileW(L"NUL", for_writing ? GENERIC_WRITE : GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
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
    std::string base =
        folder.empty() ? name : folder + (folder.back() == '\\' || folder.back() == '/' ? "" : "\\") + name;
    for (const auto& ext : exts) {
      std::wstring candidate = widen(base + ext);
      if (is_file(candidate)) return base + ext;
    }
  }
  return "";
}

// The started process and the parent's ends of its pipes (null where there is none).
struct Started {
  Handle process;
  DWORD pid = 0;
  Handle in, out, err;
};

int exit_code_of(HANDLE process) {
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return -1;
  return static_cast<int>(code);
}

class WindowsChild : public ReadingChild {
 public:
  explicit WindowsChild(Started& s)
      : process_(s.process.release()), pid_(s.pid), in_(s.in.release()), out_(s.out.release()) {}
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

  std::optional<int> wait_for(std::chrono::milliseconds limit) override {
    auto ms = limit.count() < 0 ? 0 : limit.count();
    DWORD step = ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
    if (WaitForSingleObject(process_.h, step) != WAIT_OBJECT_0) return std::nullopt;
    return exit_code_of(process_.h);
  }

  int wait() override {
    WaitForSingleObject(process_.h, INFINITE);
    return exit_code_of(process_.h);
  }

  bool running() override { return WaitForSingleObject(process_.h, 0) == WAIT_TIMEOUT; }

  void kill() override {
    if (running()) TerminateProcess(process_.h, 1);
  }

 protected:
  std::string read_pipe() override {
    if (!out_.h) return {};
    char buf[8192];
    DWORD n = 0;
    // A broken pipe is the end of the child's output.
    if (!ReadFile(out_.h, buf, sizeof buf, &n, nullptr) || n == 0) return {};
    return std::string(buf, n);
  }

 private:
  Handle process_;
  DWORD pid_;
  Handle in_, out_;
  std::mutex write_mutex_;
};

// One overlapped transfer on a parent's pipe end: a read into `into` or a write of `data` from `done`.
struct Transfer {
  Handle* pipe = nullptr;
  Handle event;
  OVERLAPPED ov{};
  bool pending = false;
  char buf[16384];
  std::string* into = nullptr;
  const std::string* data = nullptr;
  size_t done = 0;

  bool open() const { return pipe && pipe->h; }
  // Starts the next read or write; closes the pipe at its end or on an error.
  void next() {
    if (!open()) return;
    if (data && done >= data->size()) {
      pipe->reset();
      return;
    }
    ov = OVERLAPPED{};
    ov.hEvent = event.h;
    ResetEvent(event.h);
    BOOL ok =
        data ? WriteFile(pipe->h, data->data() + done,
                         static_cast<DWORD>(std::min<size_t>(data->size() - done, 1 << 20)), nullptr, &ov)
             : ReadFile(pipe->h, buf, sizeof buf, nullptr, &ov);
    if (ok || GetLastError() == ERROR_IO_PENDING)
      pending = true;  // the event is set when it completes, at once or later
    else
      pipe->reset();
  }
  // The event was set: takes the transfer's result and starts the next one.
  void finish() {
    DWORD n = 0;
    pending = false;
    if (!GetOverlappedResult(pipe->h, &ov, &n, FALSE)) {
      pipe->reset();
      return;
    }
    if (data)
      done += n;
    else
      into->append(buf, n);
    next();
  }
  // Gives up a transfer still in progress (the buffer must not be freed under it).
  void abandon() {
    if (pending && open()) {
      DWORD n = 0;
      CancelIoEx(pipe->h, &ov);
      GetOverlappedResult(pipe->h, &ov, &n, TRUE);
    }
    pending = false;
    if (pipe) pipe->reset();
  }
};

Started start_process(const ChildOptions& o, bool for_run) {
  if (o.argv.empty()) throw Error(Kind::ValueError, "No program to start.");

  std::string program;
  auto path_it = std::find_if(o.env.begin(), o.env.end(),
                              [](const auto& kv) { return _stricmp(kv.first.c_str(), "PATH") == 0; });
  program = search(o.argv[0], path_it != o.env.end() ? path_it->second : env_value("PATH"));
  if (program.empty()) throw Error(Kind::FileNotFoundError, "No such file or directory: '" + o.argv[0] + "'");

  // Child ends of the standard handles; stderr is the same handle as stdout when merged.
  Handle child_in, parent_in, parent_out, child_out, child_err, parent_err;
  auto pipe = for_run ? make_overlapped_pipe : make_pipe;
  if (o.pipe_stdin)
    pipe(child_in, parent_in, true);
  else
    child_in.h = open_null(false);
  if (o.pipe_stdout)
    pipe(parent_out, child_out, false);
  else
    child_out.h = open_null(true);
  HANDLE err = child_out.h;
  if (for_run && o.separate_stderr) {
    pipe(parent_err, child_err, false);
    err = child_err.h;
  } else if (!o.merge_stderr) {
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
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size))
    fail_os("Cannot start '" + o.argv[0] + "'", GetLastError());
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

  DWORD flags =
      win::creation_flags(o.creation_flags) | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  std::wstring application = widen(program);
  std::wstring command = widen(win::command_line(o.argv));
  std::wstring env = environment_block(o);
  std::wstring cwd = widen(o.cwd);

  PROCESS_INFORMATION pi{};
  auto create = [&] {
    return CreateProcessW(application.c_str(), command.data(), nullptr, nullptr, TRUE, flags, env.data(),
                          cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi);
  };
  // A new process that dies while it initialises makes the start fail with an internal error (Wine does so
  // now and then on a busy machine). Nothing of it ran, so it is started once more before that counts.
  BOOL created = create();
  if (!created && GetLastError() == ERROR_INTERNAL_ERROR) created = create();
  if (!created) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
      throw Error(Kind::FileNotFoundError, "No such file or directory: '" + o.argv[0] + "'");
    if (code == ERROR_ACCESS_DENIED)
      throw Error(Kind::PermissionError, "Cannot start '" + o.argv[0] + "': " + win::last_error_text(code));
    fail_os("Cannot start '" + o.argv[0] + "'", code);
  }
  CloseHandle(pi.hThread);
  // The child's ends are closed here, so the parent sees the end of output once the child (and any
  // grandchild holding them) is gone.
  Started s;
  s.process.h = pi.hProcess;
  s.pid = pi.dwProcessId;
  s.in.h = parent_in.release();
  s.out.h = parent_out.release();
  s.err.h = parent_err.release();
  return s;
}

}  // namespace

std::unique_ptr<Child> Child::start(const ChildOptions& o) {
  Started s = start_process(o, false);
  return std::make_unique<WindowsChild>(s);
}

ChildResult run(const ChildOptions& options, std::chrono::milliseconds limit, const std::string& input) {
  using Clock = std::chrono::steady_clock;
  ChildOptions o = options;
  o.pipe_stdin = true;
  o.pipe_stdout = true;
  Started s = start_process(o, true);
  ChildResult result;
  // One thread waits on everything at once: the process and an event per pipe transfer.
  Transfer out, err, in;
  out.pipe = &s.out;
  out.into = &result.output;
  err.pipe = &s.err;
  err.into = &result.error_output;
  in.pipe = &s.in;
  in.data = &input;
  for (Transfer* t : {&out, &err, &in}) {
    if (!t->open()) continue;
    t->event.h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!t->event.h) fail_os("Cannot make an event", GetLastError());
    t->next();
  }
  bool ended = false;
  auto deadline = Clock::now() + limit;
  // A grandchild (a daemon the child started) may keep a pipe open after the child ended: what arrives
  // within this grace after the end is taken, the rest is left.
  std::optional<Clock::time_point> output_until;
  for (;;) {
    if (ended && !output_until) output_until = Clock::now() + std::chrono::seconds(2);
    if (ended && !out.open() && !err.open()) break;
    auto now = Clock::now();
    if (!ended && now >= deadline) {
      result.timed_out = true;
      TerminateProcess(s.process.h, 1);
      WaitForSingleObject(s.process.h, INFINITE);
      ended = true;
      continue;
    }
    if (output_until && now >= *output_until) break;
    HANDLE waits[4];
    Transfer* owners[4] = {};
    DWORD n = 0;
    if (!ended) waits[n++] = s.process.h;
    for (Transfer* t : {&out, &err, &in})
      if (t->open() && t->pending) {
        owners[n] = t;
        waits[n++] = t->event.h;
      }
    auto until = output_until ? *output_until : deadline;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    DWORD step = static_cast<DWORD>(std::clamp<long long>(ms, 0, INFINITE - 1));
    DWORD r = n ? WaitForMultipleObjects(n, waits, FALSE, step) : (Sleep(step), WAIT_TIMEOUT);
    if (r == WAIT_TIMEOUT) continue;
    if (r >= WAIT_OBJECT_0 + n) break;  // the wait itself failed
    DWORD at = r - WAIT_OBJECT_0;
    if (owners[at])
      owners[at]->finish();
    else
      ended = true;
  }
  for (Transfer* t : {&out, &err, &in}) t->abandon();
  if (!ended) {
    // Only when the wait itself failed: end the child rather than leave it behind.
    TerminateProcess(s.process.h, 1);
    WaitForSingleObject(s.process.h, INFINITE);
  }
  if (!result.timed_out) {
    int code = exit_code_of(s.process.h);
    result.exit_code = code;
    // An exception status (0xC0000005 access violation and the like): the program crashed.
    result.abnormal = (static_cast<DWORD>(code) & 0xC0000000u) == 0xC0000000u;
  }
  return result;
}

std::string crash_text(int exit_code) {
  char text[32];
  std::snprintf(text, sizeof text, "status 0x%08lX",
                static_cast<unsigned long>(static_cast<DWORD>(exit_code)));
  return text;
}

std::string which(const std::string& name) { return search(name, env_value("PATH")); }

}  // namespace zelvor::platform
