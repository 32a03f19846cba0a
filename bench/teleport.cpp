// A teleport's way to the phone: from the link table's broadcast (what the engine calls, under its lock,
// the moment the page's "teleport" action sets the position) through the link's pipe, the real worker
// process and its pump, to the first adb call for that position. Uses the fake adb of tests/fakes (build
// the tests first); it logs each call with a monotonic time stamp.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/links/links.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string FAKE_ADB = std::string(ZELVOR_BUILD_DIR) + "/tests/fakes/adb";

long long mono_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Follows the fake adb's log file line by line.
class LogTail {
 public:
  explicit LogTail(const fs::path& path) : path_(path) {}
  // The time stamp of the first call whose arguments hold `location` after "--location", or 0.
  long long find(const std::string& location) {
    if (!in_.is_open()) {
      in_.open(path_);
      if (!in_) return 0;
    }
    std::string line;
    while (std::getline(in_, line)) {
      if (in_.eof()) {  // a partial line: keep it for the next read
        pending_ += line;
        break;
      }
      line = pending_ + line;
      pending_.clear();
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;
      const auto& args = j["args"];
      for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--location" && args[i + 1] == location) return j["mono"].get<long long>();
    }
    in_.clear();
    return 0;
  }

 private:
  fs::path path_;
  std::ifstream in_;
  std::string pending_;
};

void BM_BroadcastToFirstAdbCall(benchmark::State& state) {
  fs::path dir = fs::temp_directory_path() / ("zelvor-bench-teleport-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Only "gps" registers, so each position is one adb call.
  std::ofstream(dir / "script.json") << R"([{"match": "add-test-provider network", "exit": 1},
                                           {"match": "add-test-provider fused", "exit": 1}])";
  zelvor::links::LinkLaunch launch;
  launch.program = ZELVOR_EXE;
  launch.adb = [] { return std::optional<std::string>(FAKE_ADB); };
  launch.extra_env = {{"FAKE_ADB_LOG", (dir / "adb.log").string()},
                      {"FAKE_ADB_SCRIPT", (dir / "script.json").string()}};
  auto table = std::make_unique<zelvor::links::LinkTable>(launch);
  const std::string key = "android|BENCH1|usb";
  table->set_found({{.key = key}});
  table->connect(std::vector<std::string>{key});
  auto connected = [&] {
    for (const auto& [k, link] : *table->links())
      if (link->state() == zelvor::links::LinkState::connected) return true;
    return false;
  };
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !connected() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  if (!connected()) {
    state.SkipWithError("the worker did not become ready within 30 s");
    return;
  }

  LogTail log(dir / "adb.log");
  std::vector<double> latencies_ms;
  for (auto _ : state) {
    for (int i = 0; i < 400; ++i) {
      double lat = 10 + i * 1e-4, lon = 20 + i * 1e-4;
      char text[64];
      std::snprintf(text, sizeof text, "%.7f,%.7f", lat, lon);
      long long sent = mono_ns();
      table->broadcast({lat, lon});
      long long called = 0;
      for (auto until = std::chrono::steady_clock::now() + 20s;
           !called && std::chrono::steady_clock::now() < until;) {
        called = log.find(text);
        if (!called) std::this_thread::sleep_for(100us);
      }
      if (!called) {
        state.SkipWithError("no adb call for a position within 20 s");
        return;
      }
      latencies_ms.push_back((called - sent) / 1e6);
      // Positions come at any moment, not in step with the worker: spread the next one over its cycles.
      std::this_thread::sleep_for(std::chrono::milliseconds(10 + (i * 37) % 200));
    }
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  state.counters["median_ms"] = latencies_ms[latencies_ms.size() / 2];
  state.counters["p99_ms"] = latencies_ms[latencies_ms.size() * 99 / 100];
  state.counters["max_ms"] = latencies_ms.back();
  table.reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_BroadcastToFirstAdbCall)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
