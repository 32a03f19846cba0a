#pragma once
// The process modes of the one executable and the switch between them.
#include <cstdio>
#include <string>
#include <vector>

#include "app/settings.h"

namespace zelvor {

enum class Mode { worker, pipe_test, selftest, admin_task, setup_prereqs, quit_running, window };

// The mode that a command line selects (argument 0 is the program path). "--worker" and "--pipe-test" count
// only as argument 1 and win over everything; "--selftest" counts at any position; "--admin-task",
// "--setup-prereqs" and "--quit-running" count only as argument 1; anything else is the window application.
Mode choose_mode(const std::vector<std::string>& args);

// Reads one line from `in`, answers "@@pong:" and the line without white space at both ends on `out`.
// Returns 0, or 3 when reading or writing fails.
int pipe_test(std::FILE* in, std::FILE* out);

// Everything after the process set-up: repairs the streams, runs the selected mode with `settings` and gives
// its exit code. An error that escapes a mode is written to standard error as one line and gives 1.
int run_mode(const ProcessSettings& settings, const std::vector<std::string>& args);

// The whole process: set-up, then run_mode. Used by the executable's main().
int process_main(int argc, char** argv, const SetupOptions& options);

}  // namespace zelvor
