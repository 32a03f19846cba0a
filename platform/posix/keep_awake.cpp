#include <chrono>
#include <memory>
#include <mutex>

#include "platform/keep_awake.h"
#include "platform/process.h"

namespace zelvor::platform {

namespace {

struct Inhibitor {
  std::mutex mutex;
  std::vector<std::string> argv{"systemd-inhibit", "--what=sleep",
                                "--who=Zelvor",    "--why=Phones are being driven",
                                "--mode=block",    "cat"};
  std::unique_ptr<Child> child;
  // Set when the holder ended by itself (no logind, no D-Bus): not restarted every pass, only after the
  // request was withdrawn and made again.
  bool gave_up = false;
};

Inhibitor& inhibitor() {
  static auto* state = new Inhibitor;  // process-wide, never destroyed
  return *state;
}

void stop_child(Inhibitor& s) {
  if (!s.child) return;
  s.child->close_stdin();
  if (!s.child->wait_for(std::chrono::milliseconds(2000))) {
    s.child->kill();
    s.child->wait_for(std::chrono::milliseconds(2000));
  }
  s.child.reset();
}

}  // namespace

void keep_awake(bool on) {
  auto& s = inhibitor();
  std::lock_guard lock(s.mutex);
  if (!on) {
    stop_child(s);
    s.gave_up = false;
    return;
  }
  if (s.child) {
    if (s.child->running()) return;
    s.child.reset();
    s.gave_up = true;
  }
  if (s.gave_up || s.argv.empty()) return;
  if (which(s.argv[0]).empty()) {
    s.gave_up = true;  // nothing on this system can hold the PC awake
    return;
  }
  ChildOptions o;
  o.argv = s.argv;
  o.pipe_stdin = true;
  try {
    s.child = Child::start(o);
  } catch (...) {
    s.gave_up = true;
  }
}

void set_keep_awake_command(std::vector<std::string> argv) {
  auto& s = inhibitor();
  std::lock_guard lock(s.mutex);
  stop_child(s);
  s.gave_up = false;
  s.argv = std::move(argv);
}

long keep_awake_holder() {
  auto& s = inhibitor();
  std::lock_guard lock(s.mutex);
  return s.child && s.child->running() ? s.child->pid() : 0;
}

}  // namespace zelvor::platform
