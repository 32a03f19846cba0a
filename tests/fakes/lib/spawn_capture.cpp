/*
 * Starts a child with chosen standard streams and environment, feeds it optional input and
 * collects its two outputs and its exit code. The Windows and POSIX branches follow the same path:
 * make pipes, start the child, close the child's ends in this process, write the input, drain both
 * outputs until they end or the deadline passes, then collect the exit status. Closing those ends
 * before draining is essential, because a pipe reports its end only when no writer is left.
 * Failures to set up or start throw, while a child that overruns is killed and reported through
 * timed_out along with the output read so far.
 */
#include "tests/fakes/lib/spawn_capture.h"

#include "tests/fakes/lib/os.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/win_command.h"
#include "platform/windows/utf16.h"
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace zelvor::testing {

#ifdef _WIN32

namespace {

// Owns one handle and closes it at scope end, so the throws in spawn_capture leave no pipe open.
// An early reset also clears the field, which keeps the destructor from closing the same handle
// twice.
struct Handle {
  HANDLE h = nullptr;
  ~Handle() { reset(); }
  void reset() {
    // CreateFileW reports failure with INVALID_HANDLE_VALUE and not null, so both count as holding
    // nothing.
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
};

// A pipe whose `child_end` is inheritable and whose other end is not.
void make_pipe(Handle& read_end, Handle& write_end, bool child_reads) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  if (!CreatePipe(&read_end.h, &write_end.h, &sa, 0)) throw std::runtime_error("pipe failed");
  // CreatePipe gives both ends the same inheritance, so the flag is taken off this process's end
  // afterwards: the write end when the child reads, otherwise the read end.
  SetHandleInformation(child_reads ? write_end.h : read_end.h, HANDLE_FLAG_INHERIT, 0);
}

}  // namespace

Spawned spawn_capture(const Spawn& s) {
  Handle in_r, in_w, out_r, out_w, err_r, err_w, in_file;
  make_pipe(out_r, out_w, false);
  make_pipe(err_r, err_w, false);
  if (s.input) make_pipe(in_r, in_w, true);
  HANDLE child_in = nullptr;
  if (s.input) {
    child_in = in_r.h;
  } else if (!s.close_stdin) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    std::string path = s.stdin_path.empty() ? "NUL" : s.stdin_path;
    in_file.h = CreateFileW(platform::win::widen(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    if (in_file.h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path);
    child_in = in_file.h;
  }
  // A closed stream still has its pipe. The child gets no handle to it, so once out_w is reset
  // below the drain loop finds that pipe ended and the captured text stays empty.
  HANDLE child_out = s.close_stdout ? nullptr : out_w.h;
  HANDLE child_err = s.close_stderr ? nullptr : err_w.h;

  // Only these handles reach the child, so that children started at the same time by other threads
  // never hold each other's pipes open.
  std::vector<HANDLE> inherit;
  for (HANDLE h : {child_in, child_out, child_err})
    if (h != nullptr && std::find(inherit.begin(), inherit.end(), h) == inherit.end()) inherit.push_back(h);
  SIZE_T size = 0;
  // This first call only reports the size the list needs; the second one fills the buffer.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attr_buf(size);
  auto attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size))
    throw std::runtime_error("attribute list failed");
  // The attribute list keeps a pointer to this vector's data, so inherit must stay alive and
  // unchanged until the list is deleted.
  if (!inherit.empty())
    UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                              inherit.size() * sizeof(HANDLE), nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = child_in;
  si.StartupInfo.hStdOutput = child_out;
  si.StartupInfo.hStdError = child_err;
  si.lpAttributeList = attrs;

  std::vector<std::string> inherited;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (wchar_t* e = block; *e; e += wcslen(e) + 1) inherited.push_back(platform::win::narrow(e));
    FreeEnvironmentStringsW(block);
  }
  // The block is a run of entries each ended by a null character, with one more null to end the
  // whole.
  std::wstring env_block;
  for (const auto& e : platform::win::environment(inherited, s.env, {}))
    env_block += platform::win::widen(e) + L'\0';
  env_block += L'\0';
  // CreateProcessW may write into the command line, so it needs a buffer of its own that can be
  // changed.
  std::wstring cmd = platform::win::widen(platform::win::command_line(s.argv));
  PROCESS_INFORMATION pi{};
  BOOL ok =
      CreateProcessW(platform::win::widen(s.argv[0]).c_str(), cmd.data(), nullptr, nullptr, !inherit.empty(),
                     CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW,
                     env_block.data(), nullptr, &si.StartupInfo, &pi);
  DeleteProcThreadAttributeList(attrs);
  // The child has its own copies by now. Keeping these write ends open here would stop
  // PeekNamedPipe from ever reporting that the child's end is closed.
  out_w.reset();
  err_w.reset();
  in_r.reset();
  in_file.reset();
  if (!ok) throw std::runtime_error("cannot start " + s.argv[0]);
  Handle process, thread;
  process.h = pi.hProcess;
  thread.h = pi.hThread;
  if (s.stdout_reader_gone) out_r.reset();
  if (s.input) {
    const std::string& data = *s.input;
    std::size_t done = 0;
    while (done < data.size()) {
      DWORD n = 0;
      if (!WriteFile(in_w.h, data.data() + done, static_cast<DWORD>(data.size() - done), &n, nullptr) ||
          n == 0)
        break;
      done += n;
    }
    in_w.reset();
  }

  // Both outputs are drained by peeking, so neither can fill up while the other is read, and a grandchild
  // that keeps a pipe open cannot hold us past the limit.
  Spawned r;
  auto deadline = std::chrono::steady_clock::now() + s.limit;
  Handle* pipes[2] = {&out_r, &err_r};
  std::string* sinks[2] = {&r.out, &r.err};
  while (pipes[0]->h != nullptr || pipes[1]->h != nullptr) {
    if (std::chrono::steady_clock::now() > deadline) {
      r.timed_out = true;
      TerminateProcess(process.h, 1);
      break;
    }
    bool moved = false;
    for (int i = 0; i < 2; ++i) {
      if (pipes[i]->h == nullptr) continue;
      DWORD avail = 0;
      if (!PeekNamedPipe(pipes[i]->h, nullptr, 0, nullptr, &avail, nullptr)) {
        pipes[i]->reset();  // the child's end is closed
        continue;
      }
      if (avail == 0) continue;
      char buf[4096];
      DWORD got = 0;
      // Asking for no more than what was peeked keeps ReadFile from blocking. With 10000 bytes
      // waiting, three passes take 4096, 4096 and 1808.
      if (ReadFile(pipes[i]->h, buf, std::min<DWORD>(avail, sizeof buf), &got, nullptr) && got > 0) {
        sinks[i]->append(buf, got);
        moved = true;
      }
    }
    // Sleeps only when neither pipe gave data, so a busy child is drained at full speed.
    if (!moved) Sleep(2);
  }
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // The time left is held at zero or more: -1 cast to DWORD would equal INFINITE and wait without
  // limit.
  if (WaitForSingleObject(process.h, static_cast<DWORD>(std::max<long long>(left.count(), 0))) !=
      WAIT_OBJECT_0) {
    r.timed_out = true;
    TerminateProcess(process.h, 1);
    WaitForSingleObject(process.h, INFINITE);
  }
  DWORD code = 0;
  GetExitCodeProcess(process.h, &code);
  r.exit_code = static_cast<int>(code);
  return r;
}

#else

Spawned spawn_capture(const Spawn& s) {
  ignore_broken_pipes();
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  // Close-on-exec keeps these descriptors out of other programs started meanwhile. The copies that
  // dup2 puts on 0, 1 and 2 lose that flag, so the child keeps just those.
  if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || (s.input && pipe2(in, O_CLOEXEC)))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Closing takes precedence over input, and input over stdin_path; with none of them the child
  // reads /dev/null.
  if (s.close_stdin)
    posix_spawn_file_actions_addclose(&fa, 0);
  else if (s.input)
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, s.stdin_path.empty() ? "/dev/null" : s.stdin_path.c_str(),
                                     O_RDONLY, 0);
  if (s.close_stdout)
    posix_spawn_file_actions_addclose(&fa, 1);
  else
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (s.close_stderr)
    posix_spawn_file_actions_addclose(&fa, 2);
  else
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);

  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Applied after the inherited entries, so a name present in both takes the value from s.env.
  for (const auto& [k, v] : s.env) env[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  // These pointers refer into env_text, which must not grow or change before posix_spawn has
  // returned.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = s.argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn does not search PATH, so args[0] has to be a usable path.
  int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  close(err[1]);
  if (in[0] >= 0) close(in[0]);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  // With the only reading end closed, the child's writes to standard output find no reader. The -1
  // makes the drain loop skip this stream.
  if (s.stdout_reader_gone) {
    close(out[0]);
    out[0] = -1;
  }
  if (s.input) {
    std::string data = *s.input;
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = write(in[1], data.data() + done, data.size() - done);
      // A failed write ends the sending without an error: the rest of the input is dropped and the
      // outputs are still collected.
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(in[1]);
  }

  Spawned r;
  auto deadline = std::chrono::steady_clock::now() + s.limit;
  int fds[2] = {out[0], err[0]};
  std::string* sinks[2] = {&r.out, &r.err};
  while (fds[0] >= 0 || fds[1] >= 0) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd p[2];
    int n = 0;
    int which[2];
    // Open streams are packed to the front of p, and which maps each slot back to its stream. With
    // only standard error left, p[0] watches fds[1] and which[0] is 1.
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) {
        p[n] = {fds[i], POLLIN, 0};
        which[n++] = i;
      }
    int ready = poll(p, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(left.count(), 200)));
    // After an interrupted poll the revents are still zero, so the loop below reads nothing and
    // the next round polls again.
    if (ready < 0 && errno != EINTR) break;
    for (int k = 0; k < n; ++k) {
      // A hang-up can arrive with data still in the pipe, so it leads to a read too; the stream is
      // closed only once read returns no bytes.
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t got = read(fds[which[k]], buf, sizeof buf);
      if (got > 0) {
        sinks[which[k]]->append(buf, static_cast<size_t>(got));
      } else {
        close(fds[which[k]]);
        fds[which[k]] = -1;
      }
    }
  }
  for (int fd : fds)
    if (fd >= 0) close(fd);
  // The pipes may have closed before the child ended (a child that closed its outputs itself).
  int st = 0;
  // Polling without blocking lets the deadline apply here as well. After a kill in the drain loop
  // the child is not yet reaped, so pid still names it.
  for (;;) {
    pid_t w = waitpid(pid, &st, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      r.timed_out = true;
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // An exit with 3 gives 3, and a death by SIGKILL, as after a timeout, gives -9.
  r.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? -WTERMSIG(st) : -1;
  return r;
}

#endif

}  // namespace zelvor::testing
