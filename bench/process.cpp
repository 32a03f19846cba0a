// One adb call's cost: platform::run (the path every adb call of the program takes) against spawning and
// reaping the same program with nothing but posix_spawn and waitpid. A moving Android phone makes up to
// three calls per position, so the difference is paid by every phone several times a second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "platform/process.h"

// Both benchmarks run the same argument list, read the steady clock on either side of each call
// and collect the wall times in a vector, which percentiles sorts into counters after the loop.
// Process CPU time is read once before the loop and once after it, then divided by the number of
// calls.
extern char** environ;

namespace {

const std::string FAKE_ADB = std::string(ZELVOR_BUILD_DIR) + "/tests/fakes/adb";
const std::vector<std::string> ARGS{FAKE_ADB,
                                    "-s",
                                    "BENCH1",
                                    "shell",
                                    "cmd",
                                    "location",
                                    "providers",
                                    "set-test-provider-location",
                                    "gps",
                                    "--location",
                                    "48.0000000,2.0000000",
                                    "--accuracy",
                                    "5"};

// Median and 99th percentile of the calls' wall times, in milliseconds.
void percentiles(benchmark::State& st, std::vector<double>& ms) {
  // Without samples, index 0 below would be out of range.
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  // With 200 samples these are indexes 100 and 198. The integer division keeps both below size(),
  // and an even count takes the upper of the two middle values.
  st.counters["median_ms"] = ms[ms.size() / 2];
  st.counters["p99_ms"] = ms[ms.size() * 99 / 100];
}

// User plus system time of all threads in this process. RUSAGE_SELF leaves out children, so the
// fake adb's own CPU is not counted.
double parent_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_AdbCallThroughRun(benchmark::State& st) {
  zelvor::platform::ChildOptions o;
  o.argv = ARGS;
  o.creation_flags = zelvor::platform::NO_WINDOW;
  double cpu0 = parent_cpu_seconds();
  long calls = 0;
  std::vector<double> ms;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = zelvor::platform::run(o, std::chrono::seconds(20));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (r.exit_code != 0) st.SkipWithError("fake adb failed");
    ++calls;
  }
  percentiles(st, ms);
  st.counters["parent_cpu_us"] = (parent_cpu_seconds() - cpu0) / static_cast<double>(calls) * 1e6;
}
// This process mostly waits for the child, so its CPU time would understate a call; the wall clock
// decides the iterations and the reported time.
BENCHMARK(BM_AdbCallThroughRun)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SpawnAndReapOnly(benchmark::State& st) {
  std::vector<char*> argv;
  std::vector<std::string> args = ARGS;
  // posix_spawn wants non-const char pointers, so they point into the local copy, which must stay
  // unchanged while they are used.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's output is discarded, so there is no pipe to drain.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  double cpu0 = parent_cpu_seconds();
  long calls = 0;
  std::vector<double> ms;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) st.SkipWithError("spawn failed");
    int status = 0;
    // Waiting here puts the child's whole life into the sample and leaves no zombie behind for the
    // next round.
    waitpid(pid, &status, 0);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    ++calls;
  }
  percentiles(st, ms);
  st.counters["parent_cpu_us"] = (parent_cpu_seconds() - cpu0) / static_cast<double>(calls) * 1e6;
  posix_spawn_file_actions_destroy(&fa);
}
BENCHMARK(BM_SpawnAndReapOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
