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
  std::uint32_t creation_flags = 0;     // Windows creation flags; NO_WINDOW is always added
  bool visible = false;                 // own start-up information: show the window normally (a browser)
  std::string cwd;                      // empty: the parent's current folder
};

struct ChildResult {
  std::optional<int> exit_code;  // none when the time limit ran out (the child was killed)
  std::string output;            // standard output (with standard error when merged)
  bool timed_out = false;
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
ChildResult run(const ChildOptions& options, std::chrono::milliseconds limit, const std::string& input = "");

// Finds a program on PATH (with PATHEXT on Windows); empty when absent.
std::string which(const std::string& name);

}  // namespace zelvor::platform
