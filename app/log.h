#pragma once
// Standard streams and the log file of the application.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace zelvor {

// Rebuilds missing standard streams (see platform/streams.h). Called first in every process mode.
void ensure_streams() noexcept;

// In the installed executable: creates DATA_DIR, moves a non-empty "zelvor.log" to "zelvor.old.log" and
// points standard output and standard error at a new, empty "zelvor.log". A development run keeps its
// output where it is. File-system failures end it quietly at that step.
void start_log();

// The steps of start_log in `folder`, whatever COMPILED says. True once the output goes to the log.
bool start_log_in(const std::filesystem::path& folder) noexcept;

// Prints a text at most once a minute: a text printed less than 60 s before (or exactly 60 s) is dropped.
// The time of the last print counts, not that of the last call; texts are independent.
class OnceLog {
 public:
  using Clock = std::function<double()>;              // wall-clock seconds
  using Print = std::function<void(const std::string&)>;
  OnceLog(Clock clock, Print print);
  // True when the text was printed.
  bool operator()(const std::string& text);

 private:
  Clock clock_;
  Print print_;
  std::mutex mutex_;
  std::unordered_map<std::string, double> noted_;
};

// The process's own table, on the wall clock and standard output.
OnceLog& _noted();
void log_once(const std::string& text);

}  // namespace zelvor
