// Movement tick on long routes and a save of a full data.json.
// Run: scripts/build.sh build && build/bench/bench_engine
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "core/core.h"
#include "tests/fakes/lib/function_sink.h"

namespace {

zelvor::Path zigzag(int n) {
  zelvor::Path path;
  path.reserve(n);
  for (int i = 0; i < n; ++i) path.push_back({45 + (i % 2) * 0.0001, 7 + i * 0.0001});
  return path;
}

std::filesystem::path scratch(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / ("zelvor-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  return dir / name;
}

void BM_Tick(benchmark::State& state) {
  auto file = scratch("tick.json");
  zelvor::Store store(file);
  double now = 1e9;
  zelvor::Point last{};
  zelvor::fakes::FunctionSink mover_sink{[&](const zelvor::Point& p) { last = p; }};
  zelvor::Mover mover(mover_sink, store, [&] { return now; });
  mover.start_route(zigzag(static_cast<int>(state.range(0))), 5.0, zelvor::Loop::bounce, true);
  for (auto _ : state) {
    now += 0.25;
    mover.tick(0.25, now);
    benchmark::DoNotOptimize(last);
  }
  std::filesystem::remove_all(file.parent_path());
}
BENCHMARK(BM_Tick)->Arg(10)->Arg(10'000)->Arg(1'000'000);

// The tick that turns a bounce route at its end (the first turn also builds the reversed route).
void BM_BounceTurn(benchmark::State& state) {
  auto file = scratch("turn.json");
  zelvor::Store store(file);
  double now = 1e9;
  zelvor::fakes::FunctionSink mover_sink{[](const zelvor::Point&) {}};
  zelvor::Mover mover(mover_sink, store, [&] { return now; });
  zelvor::Path path = zigzag(static_cast<int>(state.range(0)));
  mover.start_route(path, 1000.0, zelvor::Loop::bounce, false);
  double total = zelvor::path_length(path);
  mover.tick(total / (1000 / 3.6) + 1, now);  // the first turn
  for (auto _ : state) mover.tick(total / (1000 / 3.6) + 1, now);
  std::filesystem::remove_all(file.parent_path());
}
BENCHMARK(BM_BounceTurn)->Arg(10)->Arg(1'000'000);

void BM_StoreSave(benchmark::State& state) {
  auto file = scratch("data.json");
  zelvor::Store store(file);
  for (int i = 0; i < 500; ++i)
    store.data["favorites"].push_back(
        {{"name", "Caf\xc3\xa9 number " + std::to_string(i) + " on the long street"},
         {"point", {48.8566 + i * 1e-4, 2.3522 - i * 1e-4}}});
  for (int i = 0; i < 50; ++i)
    store.add_history("Visited place " + std::to_string(i), {51.5 + i * 1e-3, -0.12 + i * 1e-3});
  if (state.range(0) == 0) {
    for (auto _ : state) store.save();
  } else {
    for (auto _ : state) benchmark::DoNotOptimize(zelvor::json_text(store.data, 1));  // the text alone
  }
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(file));
  std::filesystem::remove_all(file.parent_path());
}
BENCHMARK(BM_StoreSave)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
