#pragma once
// Shared pieces of the link tests: a fake worker launch in a temporary folder, a fake engine, bounded waits.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/links/links.h"
#include "tests/fakes/lib/files.h"
#include "tests/fakes/lib/os.h"
#include "platform/clock.h"

namespace links_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using zelvor::links::LinkState;

// Polls `pred` every 10 ms for up to `limit` (generous: the tests also run under sanitizers and load).
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

struct TempDir {
  zelvor::testing::TempFolder folder;
  fs::path path = folder.path();
};

// A launch that starts the fake worker "linkworker" and keeps its logs in `dir`.
inline zelvor::links::LinkLaunch fake_launch(const fs::path& dir) {
  zelvor::links::LinkLaunch launch;
  launch.program = zelvor::testing::fake_program("linkworker");
  launch.extra_env["LINKWORKER_DIR"] = dir.string();
  launch.adb = [] { return std::optional<std::string>("/opt/tools/adb"); };
  return launch;
}

// The lines the fake worker of `device` read, with one "start ..." line per run.
inline std::vector<std::string> log_of(const fs::path& dir, const std::string& device) {
  std::vector<std::string> lines;
  std::ifstream in(dir / (device + ".log"));
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

inline int count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
  return n;
}

// The movement engine as the links see it: a position under a lock, and how often it was cleared.
struct FakeEngine {
  mutable std::mutex mutex;
  std::optional<zelvor::Point> pos;
  int clears = 0;

  zelvor::links::Engine access() {
    return {[this] {
              std::lock_guard lock(mutex);
              return pos;
            },
            [this] {
              std::lock_guard lock(mutex);
              pos.reset();
              ++clears;
            }};
  }
  void set(zelvor::Point p) {
    std::lock_guard lock(mutex);
    pos = p;
  }
  void forget() {
    std::lock_guard lock(mutex);
    pos.reset();
  }
  int clear_count() const {
    std::lock_guard lock(mutex);
    return clears;
  }
};

inline std::shared_ptr<zelvor::links::Link> find_link(zelvor::links::LinkTable& t, const std::string& key) {
  for (const auto& [k, link] : *t.links())
    if (k == key) return link;
  return nullptr;
}

inline std::vector<std::string> keys_of(zelvor::links::LinkTable& t) {
  std::vector<std::string> keys;
  for (const auto& e : *t.links()) keys.push_back(e.first);
  return keys;
}

inline zelvor::links::LinkTable::Records records(const std::vector<std::string>& keys) {
  zelvor::links::LinkTable::Records out;
  for (const auto& k : keys) out.push_back({.name = "Phone", .key = k});
  return out;
}

}  // namespace links_test
