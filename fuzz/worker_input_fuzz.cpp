// The worker's standard input: bytes split into lines, each line a command for the inbox. Nothing may fail,
// and a position handed on to a phone is always a finite number of sane size.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/line_splitter.h"
#include "worker/inbox.h"

namespace {
void check(const std::optional<zelvor::worker::Position>& p) {
  if (!p) return;
  for (double v : {p->first, p->second})
    if (!std::isfinite(v) || std::fabs(v) > 1e6) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  zelvor::worker::Inbox inbox(zelvor::worker::Inbox::NoReader{});
  // A small limit here, so that the fuzzer's short inputs reach the overlong-line path too.
  zelvor::platform::LineSplitter lines(size % 2 ? 64 : zelvor::platform::LINE_LIMIT);
  bool go_on = true;
  // Fed in pieces, as reads from a pipe come.
  for (std::size_t at = 0; go_on && at < bytes.size(); at += 7) {
    go_on = lines.feed(bytes.substr(at, 7), [&](const std::string& line) {
      bool more = inbox.handle_line(line);
      check(inbox.take());
      return more;
    });
  }
  if (go_on)
    if (auto last = lines.finish()) inbox.handle_line(*last);
  inbox.end_input();
  check(inbox.take());
  return 0;
}
