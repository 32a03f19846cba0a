#pragma once
// The actions' services over a real store in a scratch folder and a real engine whose positions are kept.
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/actions.h"
#include "core/mover.h"
#include "core/store.h"
#include "tests/fakes/lib/ios_fake_net.h"

namespace zelvor::fakes {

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
  ActionServices services{store, mover};
};

}  // namespace zelvor::fakes
