#pragma once
// The worker's command inbox: a reader thread turns command lines into the newest pending position and
// three flags; the event loop takes from it. Only the newest position is ever kept.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/line_splitter.h"

namespace zelvor::worker {

using Position = std::pair<double, double>;  // latitude, longitude in degrees

using platform::LineSplitter;

class Inbox {
 public:
  struct NoReader {};
  // Starts a detached reader thread on standard input; it never keeps the process alive.
  Inbox();
  // An inbox without a reader: the owner feeds it with `handle_line` and `end_input` (tests, benchmarks).
  explicit Inbox(NoReader);

  // The pending position, or none; the pending position becomes none in the same step.
  std::optional<Position> take();
  bool stopped() const;
  bool stop_requested() const;
  bool clear_requested() const;
  void reset_clear_requested();

  // Called (on the thread that changed the inbox) after each new position, clear, stop and the end of
  // input, so that the taker can wait for input instead of looking at intervals. Empty: nothing is called.
  // It must not block nor call back into the inbox.
  void set_waker(std::function<void()> waker);

  // Applies one command line. Returns false once reading must end (a "stop" was read).
  bool handle_line(std::string_view line);
  // Reading has ended (stop or end of input).
  void end_input();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zelvor::worker
