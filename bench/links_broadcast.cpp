// broadcast to 50 connected links whose workers read and discard: it runs under the engine's lock up to
// four times a second, so it must stay far below a millisecond.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/links/links.h"

namespace {

namespace fs = std::filesystem;

struct Fixture {
  fs::path dir;
  std::unique_ptr<zelvor::links::LinkTable> table;

  explicit Fixture(int count) {
    std::string templ = (fs::temp_directory_path() / "zelvor-bench-XXXXXX").string();
    dir = mkdtemp(templ.data());
    auto script = dir / "sink.sh";
    {
      std::ofstream out(script);
      out << "#!/bin/sh\necho '@@{\"event\": \"ready\"}'\nexec cat >/dev/null\n";
    }
    fs::permissions(script, fs::perms::owner_all);
    zelvor::links::LinkLaunch launch;
    launch.program = script;
    launch.adb = [] { return std::nullopt; };
    table = std::make_unique<zelvor::links::LinkTable>(launch);
    std::vector<std::string> keys;
    zelvor::links::LinkTable::Records found;
    for (int i = 0; i < count; ++i) {
      keys.push_back("android|phone" + std::to_string(i) + "|usb");
      found.push_back({.key = keys.back()});
    }
    table->set_found(found);
    table->connect(keys);
    for (int i = 0; i < 2000; ++i) {
      int connected = 0;
      for (const auto& [k, link] : *table->links())
        connected += link->state() == zelvor::links::LinkState::connected;
      if (connected == count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~Fixture() {
    table.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_Broadcast50(benchmark::State& state) {
  Fixture f(50);
  int connected = 0;
  for (const auto& [k, link] : *f.table->links())
    connected += link->state() == zelvor::links::LinkState::connected;
  state.counters["connected"] = connected;
  double lat = 48.0;
  for (auto _ : state) {
    f.table->broadcast({lat, 2.3522});
    lat += 1e-6;
  }
}
BENCHMARK(BM_Broadcast50)->Unit(benchmark::kMicrosecond);

// The same, until the writer thread has written every line: the whole fan-out, off the engine's lock.
void BM_Broadcast50Written(benchmark::State& state) {
  Fixture f(50);
  auto entries = f.table->links();
  double lat = 48.0;
  for (auto _ : state) {
    f.table->broadcast({lat, 2.3522});
    lat += 1e-6;
    for (const auto& [k, link] : *entries)
      while (!link->written()) {
      }
  }
}
BENCHMARK(BM_Broadcast50Written)->Unit(benchmark::kMicrosecond);

// The same fan-out while one of the 50 workers is stopped (SIGSTOP) and its pipe fills: the other 49
// links are written all the same, and the fan-out stays as cheap.
void BM_Broadcast50OneStalled(benchmark::State& state) {
  Fixture f(50);
  auto entries = f.table->links();
  auto stalled = entries->front().second;
  ::kill(static_cast<pid_t>(stalled->pid()), SIGSTOP);
  double lat = 48.0;
  for (auto _ : state) {
    f.table->broadcast({lat, 2.3522});
    lat += 1e-6;
  }
  // Every link but the stalled one catches up.
  for (const auto& [k, link] : *entries)
    if (link != stalled)
      while (!link->written()) {
      }
  ::kill(static_cast<pid_t>(stalled->pid()), SIGCONT);
}
BENCHMARK(BM_Broadcast50OneStalled)->Unit(benchmark::kMicrosecond);

}  // namespace
