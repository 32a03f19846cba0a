#pragma once
// Worker events: one line each on standard output, "@@" followed by {"event": ..., "message": ...}.
#include <mutex>
#include <string>

namespace zelvor::worker {

// The event line without its line end, e.g. @@{"event": "ready", "message": ""}.
std::string event_line(const std::string& event, const std::string& message);

// Where the worker's output lines go. Handed by reference to every part of a run; `emit` and
// `print_plain` may be called from any thread, and lines never interleave: `write` sees one whole line
// at a time.
class Events {
 public:
  virtual ~Events() = default;

  // Writes one event line.
  void emit(const std::string& event, const std::string& message = "");
  // Writes a plain line (not an event).
  void print_plain(const std::string& text);

 protected:
  // One line without its line end; called with the output lock held.
  virtual void write(const std::string& line) = 0;

 private:
  std::mutex lock_;
};

// The worker process's output: each line flushed to standard output at once.
class StandardOutput : public Events {
 protected:
  void write(const std::string& line) override;
};

}  // namespace zelvor::worker
