#pragma once
// The part of a child process both platforms share: reading its output in chunks or in lines.
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "platform/line_splitter.h"
#include "platform/process.h"

namespace zelvor::platform {

class ReadingChild : public Child {
 public:
  std::string read_some() final;
  std::optional<std::string> read_line() final;

 protected:
  // One read of the output pipe: what is available (blocking until at least one byte), empty at its end.
  virtual std::string read_pipe() = 0;

 private:
  std::mutex read_mutex_;
  LineSplitter splitter_;
  std::deque<std::string> lines_;
};

}  // namespace zelvor::platform
