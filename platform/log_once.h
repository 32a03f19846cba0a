#pragma once
// A message at most once a minute per text, for loops that repeat every few seconds (device scans). Lives in
// platform/ so that every folder may use it.
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zelvor::platform {

// Prints a text unless the same text was printed 60 s before or less. The time of the last print counts, not
// that of the last call; texts are independent of each other.
class OnceLog {
 public:
  using Clock = std::function<double()>;  // wall-clock seconds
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

// The process's own table, on the wall clock and standard output (one line, flushed).
OnceLog& _noted();
void log_once(const std::string& text);

}  // namespace zelvor::platform
