#pragma once
// Runs a program with full control of its standard descriptors, for tests of how a process treats them:
// standard output and standard error are captured apart, any of them may be closed or replaced.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/lib/files.h"

namespace zelvor::testing {

struct Spawn {
  std::vector<std::string> argv;           // argv[0] is a path
  std::map<std::string, std::string> env;  // added to (or replacing) this process's environment
  std::optional<std::string> input;        // bytes on a pipe; none: see stdin_path / close
  std::string stdin_path;                  // when no input: open this file as standard input
  bool close_stdin = false, close_stdout = false, close_stderr = false;
  bool stdout_reader_gone = false;         // standard output is a pipe whose reading end is already closed
  std::chrono::milliseconds limit{30000};  // the child is killed after this
};

struct Spawned {
  int exit_code = -1;  // -signal when killed by a signal
  bool timed_out = false;
  std::string out, err;
};

Spawned spawn_capture(const Spawn& s);

// A TempFolder whose path is text, for tests that build paths and environments as strings.
class TempDir {
 public:
  const std::string& path() const { return path_; }

 private:
  TempFolder folder_;
  std::string path_ = folder_.path().string();
};

}  // namespace zelvor::testing
