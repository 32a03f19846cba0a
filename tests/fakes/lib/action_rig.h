#pragma once
// The actions' services over a real store in a scratch folder and a real engine whose positions are kept.
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/actions.h"
#include "core/mover.h"
#include "core/store.h"
#include "platform/error.h"
#include "tests/fakes/lib/ios_fake_net.h"

namespace zelvor::fakes {

// Links whose states the test sets; connect, reset and restore are recorded.
struct FakeLinks : links::PhoneLinks {
  std::vector<LinkView> links;
  std::vector<std::string> calls;
  std::vector<std::string> last_keys;

  std::vector<LinkView> views() const override { return links; }
  void connect(const std::vector<std::string>& keys) override {
    last_keys = keys;
    if (keys.empty()) throw runtime_error(links::TICK_A_PHONE);
  }
  std::string reset_all() override {
    calls.push_back("reset_all");
    return links.empty() ? links::NOTHING_TO_RESTORE : links::RESET_DONE;
  }
  std::string restore_keep_links() override {
    calls.push_back("restore_keep_links");
    return links::RESET_DONE;
  }
};

struct ActionRig {
  explicit ActionRig(const std::string& name) : store(std::filesystem::path(scratch_dir(name)) / "data.json") {}

  std::vector<Point> positions() {
    std::lock_guard g(sent_mutex);
    return sent;
  }

  Store store;
  std::mutex sent_mutex;
  std::vector<Point> sent;
  FunctionSink sink{[this](const Point& p) {
    std::lock_guard g(sent_mutex);
    sent.push_back(p);
  }};
  Mover mover{sink, store};
  FakeLinks links;
  ActionServices services{store, mover, links};
};

}  // namespace zelvor::fakes
