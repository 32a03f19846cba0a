#pragma once
// Standard streams of the process: repair at start, redirection into a log file, and line output that is safe
// from any thread.
#include <filesystem>
#include <string_view>

namespace zelvor::platform {

// True when standard descriptor `fd` (0, 1 or 2) is backed by an open file, pipe or device.
bool stream_usable(int fd) noexcept;

// Rebuilds every missing standard stream. POSIX: a closed descriptor 0-2 is reopened on the null device, so
// that no file the program opens later lands on a standard descriptor. Windows: a stream without a usable
// descriptor is rebuilt from the standard handle the parent passed, when that handle is valid. Never fails.
void ensure_streams() noexcept;

// Points standard output and standard error at `file`, created or emptied. False when it cannot be opened;
// the streams then stay as they were.
bool redirect_output_to(const std::filesystem::path& file) noexcept;

// Writes `text` and a line end to standard output as one piece and flushes it. Never fails: a stream with
// no destination swallows the line.
void print_line(std::string_view text) noexcept;

// Process-wide set-up before anything can start a child or write to a pipe: a broken pipe shows up as a
// failed write instead of ending the process (POSIX).
void prepare_process() noexcept;

// Console interrupt (Ctrl+C), SIGTERM and SIGHUP, and on Windows the console's close, logoff and shutdown
// events: after watch_interrupt(), interrupted() turns true once one arrives instead of the process ending at
// once.
void watch_interrupt() noexcept;
bool interrupted() noexcept;

}  // namespace zelvor::platform
