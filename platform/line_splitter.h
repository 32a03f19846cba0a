#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace zelvor::platform {

// Splits a byte stream into lines: LF, CR LF and a lone CR each end a line.
class LineSplitter {
 public:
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
        std::string line;
        line.swap(pending_);
        if (!on_line(line)) return false;
        continue;
      }
      pending_ += c;
    }
    return true;
  }
  // The unfinished last line at the end of input, if any.
  std::optional<std::string> finish() {
    if (pending_.empty()) return std::nullopt;
    std::string line;
    line.swap(pending_);
    return line;
  }

 private:
  std::string pending_;
  bool skip_lf_ = false;
};

}  // namespace zelvor::platform
