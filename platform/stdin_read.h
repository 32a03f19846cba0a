#pragma once
// Raw reads from the process's standard input, for a reader thread that must never hold a stdio lock
// the exit path could want.
#include <string>

namespace zelvor::platform {

// Blocks until some bytes arrive on standard input; returns them, or an empty text at the end of input
// (or when standard input is missing or broken).
std::string read_stdin_some();

}  // namespace zelvor::platform
