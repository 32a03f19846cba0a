#include "platform/open_url.h"

#include <thread>

#include "platform/process.h"

namespace zelvor::platform {

void open_url(const std::string& url) {
  try {
    ChildOptions o;
    o.argv = {"xdg-open", url};
    o.visible = true;
    std::shared_ptr<Child> child = Child::start(o);
    // Reaped on a thread of its own, so the opener leaves no zombie behind.
    std::thread([child] {
      try {
        child->wait();
      } catch (...) {
      }
    }).detach();
  } catch (...) {
  }
}

}  // namespace zelvor::platform
