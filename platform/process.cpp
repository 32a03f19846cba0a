/*
 * Serves a child's output in chunks or lines over read_pipe, holding read_mutex_ through the
 * blocking read.
 */
#include "platform/process.h"

#include "platform/child_reader.h"

namespace zelvor::platform {

std::string ReadingChild::read_some() {
  std::lock_guard lock(read_mutex_);
  return read_pipe();
}

std::optional<std::string> ReadingChild::read_line() {
  std::lock_guard lock(read_mutex_);
  // One chunk may hold several lines; the extra ones wait here for later calls.
  while (lines_.empty()) {
    std::string more = read_pipe();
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

}  // namespace zelvor::platform
