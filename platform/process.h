#pragma once
// The one way the program starts a child process. Never through a shell: the argument vector reaches
// the program as given. On Windows every child gets CREATE_NO_WINDOW and hidden start-up information
// unless the caller gives its own.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelvor::platform {

// Creation flag for a child without a console window; 0 where the platform has none.
extern const std::uint32_t NO_WINDOW;

struct ChildOptions {
  std::vector<std::string> argv;  // argv[0] is the program: a path, or a bare name searched in PATH
  // Entries added to (or replacing those of) the inherited environment; an empty value is kept as empty.
  std::map<std::string, std::string> env;
  std::vector<std::string> env_remove;  // names dropped from the inherited environment
  bool pipe_stdin = false;              // else the child's input is the null device
  bool pipe_stdout = false;             // else the null device
  bool merge_stderr = true;             // standard error joins standard output (pipe or null); else null
  // run() only: standard error is captured apart, into ChildResult::error_output (merge_stderr is ignored).
  bool separate_stderr = false;
  std::uint32_t creation_flags = 0;  // Windows creation flags; NO_WINDOW is always added
  bool visible = false;              // own start-up information: show the window normally (a browser)
  std::string cwd;                   // empty: the parent's current folder
};

struct ChildResult {
  std::optional<int> exit_code;  // none when the time limit ran out (the child was killed)
  std::string output;            // standard output (with standard error when merged)
  std::string error_output;      // standard error, with separate_stderr
  bool timed_out = false;
  // The child crashed: ended by a signal (POSIX; exit_code is minus the signal) or with an exception
  // status such as 0xC0000005 (Windows). Never set when the time limit ended it.
  bool abnormal = false;
};

class Child {
 public:
  // Starts the child. Fails with Error(Kind::FileNotFoundError, ...) when the program does not exist and
  // Error(Kind::OSError, ...) when it cannot be started.
  static std::unique_ptr<Child> start(const ChildOptions& options);
  virtual ~Child() = default;

  virtual long pid() const = 0;
  // Writes all bytes to the child's input; false when the pipe is closed or broken.
  virtual bool write(const std::string& bytes) = 0;
  virtual void close_stdin() = 0;
  // Reads what is available (blocking until at least one byte or end); empty at the end of output. A caller
  // reads a child either in chunks or in lines, never both.
  virtual std::string read_some() = 0;
  // Reads one line (LF, CR LF or a lone CR ends it) without its end; none at the end of output.
  virtual std::optional<std::string> read_line() = 0;
  // Waits for the child to end; none when `limit` passes first.
  virtual std::optional<int> wait_for(std::chrono::milliseconds limit) = 0;
  virtual int wait() = 0;
  virtual bool running() = 0;
  virtual void kill() = 0;
};

// Runs a child to completion with a time limit, collecting its output; kills it when the limit passes.
// Waits on the pipes and the process's end together on the calling thread (no thread of its own, no
// looking at intervals). Output that a grandchild still writes 2 s after the child ended is left.
ChildResult run(const ChildOptions& options, std::chrono::milliseconds limit, const std::string& input = "");

// How a child that crashed ended, for messages: "signal 11" (POSIX) or "status 0xC0000005" (Windows).
std::string crash_text(int exit_code);

// Finds a program on PATH (with PATHEXT on Windows); empty when absent.
std::string which(const std::string& name);

}  // namespace zelvor::platform
