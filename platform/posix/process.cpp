#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/child_reader.h"
#include "platform/error.h"
#include "platform/process.h"

extern char** environ;

namespace zelvor::platform {

const std::uint32_t NO_WINDOW = 0;

namespace {

// A file that can be run: a regular file with the execute permission (a folder has that bit too).
bool runnable(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The first runnable `name` in the folders of `path` (a PATH value), or "".
std::string find_on_path(const std::string& name, const char* path) {
  if (!path) return "";
  std::string p(path);
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (runnable(candidate)) return candidate;
    start = end + 1;
  }
  return "";
}

void ignore_sigpipe_once() {
  static std::once_flag once;
  // A worker that died must show up as a failed write, not kill the application.
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

std::vector<std::string> build_environment(const ChildOptions& o) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& name : o.env_remove) env.erase(name);
  for (const auto& [k, v] : o.env) env[k] = v;
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The exit status as the program reports it: the exit code, or minus the signal that ended the child.
int status_value(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return -WTERMSIG(st);
  return -1;
}

// A descriptor that becomes readable when the process ends; -1 where the kernel has none (before 5.3).
int process_fd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return -1;
#endif
}

// The started process and the parent's ends of its pipes (-1 where there is none).
struct Spawned {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
};

class PosixChild : public ReadingChild {
 public:
  explicit PosixChild(const Spawned& s) : pid_(s.pid), in_(s.in), out_(s.out) {}
  ~PosixChild() override {
    close_fd(in_);
    close_fd(out_);
    reap(false);
  }

  long pid() const override { return pid_; }

  bool write(const std::string& bytes) override {
    std::lock_guard lock(write_mutex_);
    if (in_ < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }

  void close_stdin() override {
    std::lock_guard lock(write_mutex_);
    close_fd(in_);
  }

  std::optional<int> wait_for(std::chrono::milliseconds limit) override {
    if (reap(false)) return status_;
    // The process's own descriptor becomes readable when it ends: no look at intervals.
    int pidfd = process_fd(pid_);
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (reap(false)) break;
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
      } else {
        ::poll(nullptr, 0, static_cast<int>(std::min<long long>(left.count(), 5)));  // kernels before 5.3
      }
    }
    if (pidfd >= 0) ::close(pidfd);
    std::lock_guard lock(wait_mutex_);
    return status_;
  }

  int wait() override {
    reap(true);
    return *status_;
  }

  bool running() override { return !reap(false); }

  void kill() override {
    std::lock_guard lock(wait_mutex_);
    if (!status_) ::kill(pid_, SIGKILL);
  }

 protected:
  std::string read_pipe() override {
    if (out_ < 0) return {};
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return {};
      return std::string(buf, static_cast<size_t>(n));
    }
  }

 private:
  // True once the child has ended and its exit status is known.
  bool reap(bool block) {
    std::lock_guard lock(wait_mutex_);
    if (status_) return true;
    int st = 0;
    for (;;) {
      pid_t r = waitpid(pid_, &st, block ? 0 : WNOHANG);
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) return false;
      if (r < 0) {
        status_ = -1;
        return true;
      }
      break;
    }
    status_ = status_value(st);
    return true;
  }

  pid_t pid_;
  int in_, out_;
  std::mutex write_mutex_, wait_mutex_;
  std::optional<int> status_;
};

}  // namespace

namespace {

Spawned spawn(const ChildOptions& o, bool error_pipe) {
  ignore_sigpipe_once();
  if (o.argv.empty()) throw Error(Kind::ValueError, "No program to start.");
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      if (fd >= 0) ::close(fd);
  };
  if ((o.pipe_stdin && pipe2(in_pipe, O_CLOEXEC) != 0) ||
      (o.pipe_stdout && pipe2(out_pipe, O_CLOEXEC) != 0) || (error_pipe && pipe2(err_pipe, O_CLOEXEC) != 0)) {
    int err = errno;
    close_all();
    throw Error(Kind::OSError, std::string("Cannot make a pipe: ") + std::strerror(err));
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (o.pipe_stdin)
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (o.pipe_stdout)
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (error_pipe)
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  else if (o.merge_stderr)
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());
  // Nothing but the three standard streams reaches the child, as the explicit inheritance list does on
  // Windows: a descriptor opened without O_CLOEXEC anywhere in the program (the page server's sockets
  // among them) would otherwise stay open in every worker, adb and browser for as long as they run.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling (we ignore SIGPIPE ourselves).
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> env = build_environment(o);
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = o.argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // A bare name is looked up on the child's own PATH, as a shell would, but no shell is involved.
  std::string program = o.argv[0];
  if (program.find('/') == std::string::npos) {
    // A PATH the caller set for the child wins over this process's own.
    auto it = o.env.find("PATH");
    std::string found = it != o.env.end() ? find_on_path(program, it->second.c_str()) : which(program);
    if (found.empty()) {
      posix_spawn_file_actions_destroy(&fa);
      posix_spawnattr_destroy(&attr);
      close_all();
      throw Error(Kind::FileNotFoundError, "No such file or directory: '" + program + "'");
    }
    program = found;
  }

  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close_all();
    if (rc == ENOENT) throw Error(Kind::FileNotFoundError, "No such file or directory: '" + o.argv[0] + "'");
    throw Error(rc == EACCES ? Kind::PermissionError : Kind::OSError,
                "Cannot start '" + o.argv[0] + "': " + std::strerror(rc));
  }
  if (in_pipe[0] >= 0) ::close(in_pipe[0]);
  if (out_pipe[1] >= 0) ::close(out_pipe[1]);
  if (err_pipe[1] >= 0) ::close(err_pipe[1]);
  return Spawned{pid, in_pipe[1], out_pipe[0], err_pipe[0]};
}

}  // namespace

std::unique_ptr<Child> Child::start(const ChildOptions& o) {
  return std::make_unique<PosixChild>(spawn(o, false));
}

ChildResult run(const ChildOptions& options, std::chrono::milliseconds limit, const std::string& input) {
  using Clock = std::chrono::steady_clock;
  ChildOptions o = options;
  o.pipe_stdin = true;
  o.pipe_stdout = true;
  Spawned s = spawn(o, o.separate_stderr);
  // One thread waits on everything at once: the output pipes, the input still to write and the process's
  // own descriptor, which becomes readable when it ends.
  int pidfd = process_fd(s.pid);
  std::size_t written = 0;
  if (input.empty())
    close_fd(s.in);
  else
    ::fcntl(s.in, F_SETFL, ::fcntl(s.in, F_GETFL) | O_NONBLOCK);

  ChildResult result;
  std::optional<int> status;
  auto reap = [&](bool block) {
    int st = 0;
    pid_t r;
    do r = waitpid(s.pid, &st, block ? 0 : WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == 0) return;
    status = r < 0 ? -1 : status_value(st);
    result.abnormal = r > 0 && WIFSIGNALED(st);
  };
  auto deadline = Clock::now() + limit;
  // A grandchild (a daemon the child started) may keep a pipe open after the child ended: what arrives
  // within this grace after the end is taken, the rest is left.
  std::optional<Clock::time_point> output_until;
  const auto GRACE = std::chrono::seconds(2);
  char buf[16384];
  for (;;) {
    if (!status) reap(false);
    if (status && !output_until) output_until = Clock::now() + GRACE;
    if (status && s.out < 0 && s.err < 0) break;
    auto now = Clock::now();
    if (!status && now >= deadline) {
      result.timed_out = true;
      ::kill(s.pid, SIGKILL);
      reap(true);
      result.abnormal = false;
      continue;
    }
    if (output_until && now >= *output_until) break;
    pollfd fds[4];
    int n = 0;
    int out_at = -1, err_at = -1, in_at = -1, pid_at = -1;
    if (s.out >= 0) fds[out_at = n++] = {s.out, POLLIN, 0};
    if (s.err >= 0) fds[err_at = n++] = {s.err, POLLIN, 0};
    if (s.in >= 0) fds[in_at = n++] = {s.in, POLLOUT, 0};
    if (!status && pidfd >= 0) fds[pid_at = n++] = {pidfd, POLLIN, 0};
    auto until = output_until ? *output_until : deadline;
    long long wait_ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    // Without a process descriptor (kernels before 5.3) the end is seen at the next look.
    if (!status && pidfd < 0) wait_ms = std::min<long long>(wait_ms, 5);
    int ready =
        ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::clamp<long long>(wait_ms, 0, 1 << 30)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    auto drain = [&](int at, int& fd, std::string& into) {
      if (at < 0 || !(fds[at].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0)
        into.append(buf, static_cast<std::size_t>(got));
      else if (got == 0 || errno != EINTR)
        close_fd(fd);
    };
    drain(out_at, s.out, result.output);
    drain(err_at, s.err, result.error_output);
    if (in_at >= 0 && fds[in_at].revents) {
      ssize_t put =
          (fds[in_at].revents & POLLOUT) ? ::write(s.in, input.data() + written, input.size() - written) : -1;
      if (put > 0) written += static_cast<std::size_t>(put);
      if ((put < 0 && errno != EINTR && errno != EAGAIN) || written == input.size()) close_fd(s.in);
    }
  }
  if (!status) {
    // Only when poll itself failed: end the child rather than leave it behind.
    ::kill(s.pid, SIGKILL);
    reap(true);
  }
  close_fd(s.in);
  close_fd(s.out);
  close_fd(s.err);
  if (pidfd >= 0) ::close(pidfd);
  if (!result.timed_out) result.exit_code = status;
  return result;
}

std::string crash_text(int exit_code) { return "signal " + std::to_string(-exit_code); }

std::string which(const std::string& name) {
  if (name.find('/') != std::string::npos) return runnable(name) ? name : "";
  return find_on_path(name, std::getenv("PATH"));
}

}  // namespace zelvor::platform
