#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zelvor::platform {

// Lines of the protocols are short (a worker command is under 100 bytes): a longer line is no line of
// ours, and holding it whole would let a sender fill the memory.
inline constexpr std::size_t LINE_LIMIT = 64 * 1024;

// Splits a byte stream into lines: LF, CR LF and a lone CR each end a line. A line longer than the limit
// is dropped whole, up to and including its end, and counted; memory stays within the limit.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t limit = LINE_LIMIT) : limit_(limit) {}

  // Appends bytes and calls `on_line` for every completed line; stops early when it returns false.
  // Returns false when `on_line` asked to stop.
  template <class F>
  bool feed(std::string_view bytes, F&& on_line) {
    for (char c : bytes) {
      if (skip_lf_) {
        skip_lf_ = false;
        if (c == '\n') continue;
      }
      if (c == '\r' || c == '\n') {
        skip_lf_ = c == '\r';
        if (dropping_) {
          dropping_ = false;
          continue;
        }
        std::string line;
        line.swap(pending_);
        if (!on_line(line)) return false;
        continue;
      }
      if (dropping_) continue;
      if (pending_.size() >= limit_) {
        std::string().swap(pending_);
        dropping_ = true;
        ++dropped_;
        continue;
      }
      pending_ += c;
    }
    return true;
  }
  // The unfinished last line at the end of input, if any (none when it was too long).
  std::optional<std::string> finish() {
    if (dropping_) {
      dropping_ = false;
      return std::nullopt;
    }
    if (pending_.empty()) return std::nullopt;
    std::string line;
    line.swap(pending_);
    return line;
  }
  // How many lines were dropped for their length so far.
  std::size_t dropped() const { return dropped_; }

 private:
  std::size_t limit_;
  std::string pending_;
  bool skip_lf_ = false;
  bool dropping_ = false;
  std::size_t dropped_ = 0;
};

}  // namespace zelvor::platform
