#include "platform/process.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace zelvor::platform {

ChildResult run(const ChildOptions& options, std::chrono::milliseconds limit, const std::string& input) {
  ChildOptions o = options;
  o.pipe_stdin = true;
  o.pipe_stdout = true;
  struct Shared {
    std::shared_ptr<Child> child;
    std::mutex m;
    std::condition_variable cv;
    std::string output;
    bool done = false;
  };
  auto s = std::make_shared<Shared>();
  s->child = Child::start(o);
  std::thread([s, input] {
    try {
      if (!input.empty()) s->child->write(input);
      s->child->close_stdin();
    } catch (...) {
    }
  }).detach();
  std::thread([s] {
    try {
      for (;;) {
        std::string chunk = s->child->read_some();
        if (chunk.empty()) break;
        std::lock_guard lock(s->m);
        s->output += chunk;
      }
    } catch (...) {
    }
    try {
      std::lock_guard lock(s->m);
      s->done = true;
      s->cv.notify_all();
    } catch (...) {
    }
  }).detach();

  ChildResult result;
  result.exit_code = s->child->wait_for(limit);
  if (!result.exit_code) {
    result.timed_out = true;
    s->child->kill();
    s->child->wait();
  }
  // A grandchild (a daemon the child started) may keep the pipe open after the child ended: take what
  // arrived within a short grace period and leave the reader to finish on its own.
  std::unique_lock lock(s->m);
  s->cv.wait_for(lock, std::chrono::seconds(2), [&] { return s->done; });
  result.output = s->output;
  return result;
}

}  // namespace zelvor::platform
