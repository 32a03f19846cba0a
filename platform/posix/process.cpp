#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/error.h"
#include "platform/line_splitter.h"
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

class PosixChild : public Child {
 public:
  PosixChild(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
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
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (reap(false)) return status_;
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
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

 private:
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  std::string raw_read() {
    if (out_ < 0) return {};
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return {};
      return std::string(buf, static_cast<size_t>(n));
    }
  }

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
    if (WIFEXITED(st))
      status_ = WEXITSTATUS(st);
    else if (WIFSIGNALED(st))
      status_ = -WTERMSIG(st);
    else
      status_ = -1;
    return true;
  }

  pid_t pid_;
  int in_, out_;
  std::mutex write_mutex_, read_mutex_, wait_mutex_;
  LineSplitter splitter_;
  std::deque<std::string> lines_;
  std::optional<int> status_;
};

}  // namespace

std::unique_ptr<Child> Child::start(const ChildOptions& o) {
  ignore_sigpipe_once();
  if (o.argv.empty()) throw Error(Kind::ValueError, "No program to start.");
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]})
      if (fd >= 0) ::close(fd);
  };
  if ((o.pipe_stdin && pipe2(in_pipe, O_CLOEXEC) != 0) || (o.pipe_stdout && pipe2(out_pipe, O_CLOEXEC) != 0)) {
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
  if (o.merge_stderr)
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
  return std::make_unique<PosixChild>(pid, in_pipe[1], out_pipe[0]);
}

std::string which(const std::string& name) {
  if (name.find('/') != std::string::npos) return runnable(name) ? name : "";
  return find_on_path(name, std::getenv("PATH"));
}

}  // namespace zelvor::platform
