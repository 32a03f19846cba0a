// The Android worker's speed and memory: from a "set" line on its input to the adb call for it, and its
// resident memory when idle. Uses the fake adb of tests/fakes (build the tests first).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "platform/process.h"

using namespace std::chrono_literals;

namespace {

const std::string FAKE_ADB = std::string(ZELVOR_BUILD_DIR) + "/tests/fakes/adb";

struct Setup {
  std::filesystem::path dir;
  std::unique_ptr<zelvor::platform::Child> worker;
  Setup(bool one_provider) {
    dir = std::filesystem::temp_directory_path() / ("zelvor-bench-worker-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    nlohmann::json rules = nlohmann::json::array();
    if (one_provider) {
      // Only "gps" registers, so each position costs exactly one adb call.
      rules.push_back({{"match", "add-test-provider network"}, {"exit", 1}});
      rules.push_back({{"match", "add-test-provider fused"}, {"exit", 1}});
    }
    std::ofstream(dir / "script.json") << rules.dump();
    zelvor::platform::ChildOptions o;
    o.argv = {ZELVOR_EXE, "--worker", "android", "BENCH1", "usb"};
    o.env = {{"ZELVOR_ADB", FAKE_ADB},
             {"FAKE_ADB_LOG", (dir / "adb.log").string()},
             {"FAKE_ADB_SCRIPT", (dir / "script.json").string()}};
    o.pipe_stdin = o.pipe_stdout = true;
    worker = zelvor::platform::Child::start(o);
    auto line = worker->read_line();
    if (!line || line->find("ready") == std::string::npos) throw std::runtime_error("worker did not start");
  }
  ~Setup() {
    worker->write("{\"cmd\": \"stop\"}\n");
    if (!worker->wait_for(30s)) worker->kill();
    worker->wait();
    std::filesystem::remove_all(dir);
  }
};

long long mono_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

void BM_SetLineToAdbCall(benchmark::State& state) {
  Setup s(true);
  std::ifstream log(s.dir / "adb.log");
  std::string pending;
  std::vector<double> latencies_ms;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      char text[64];
      double lat = 10 + i * 1e-4, lon = 20 + i * 1e-4;
      std::snprintf(text, sizeof text, "%.7f,%.7f", lat, lon);
      std::ostringstream cmd;
      cmd.precision(17);
      cmd << "{\"cmd\": \"set\", \"lat\": " << lat << ", \"lon\": " << lon << "}\n";
      long long sent = mono_ns();
      s.worker->write(cmd.str());
      long long called = 0;
      auto until = std::chrono::steady_clock::now() + 20s;
      while (!called && std::chrono::steady_clock::now() < until) {
        std::string line;
        while (std::getline(log, line)) {
          if (log.eof()) {  // a partial line: keep it for the next read
            pending += line;
            break;
          }
          line = pending + line;
          pending.clear();
          auto j = nlohmann::json::parse(line, nullptr, false);
          if (j.is_discarded()) continue;
          auto args = j["args"];
          // ... set-test-provider-location gps --location TEXT --accuracy 5
          if (args.size() > 9 && args[8] == "--location" && args[9] == text)
            called = j["mono"].get<long long>();
        }
        log.clear();
        if (!called) std::this_thread::sleep_for(200us);
      }
      if (!called) {
        state.SkipWithError("no adb call for a position within 20 s");
        return;
      }
      latencies_ms.push_back((called - sent) / 1e6);
      // Positions come from the engine's own clock, not in step with the pump's passes: spread the next
      // arrival over the pass and beyond, so the figures are not those of one fixed phase.
      std::this_thread::sleep_for(std::chrono::milliseconds((i * 37) % 200));
    }
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  state.counters["median_ms"] = latencies_ms[latencies_ms.size() / 2];
  state.counters["p99_ms"] = latencies_ms[latencies_ms.size() * 99 / 100];
  state.counters["max_ms"] = latencies_ms.back();
}
BENCHMARK(BM_SetLineToAdbCall)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_IdleWorkerRss(benchmark::State& state) {
  Setup s(false);
  std::this_thread::sleep_for(2s);  // set-up done, pump idle
  long rss_kb = 0;
  for (auto _ : state) {
    std::ifstream status("/proc/" + std::to_string(s.worker->pid()) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmRSS:", 0) == 0) rss_kb = std::stol(line.substr(6));
  }
  state.counters["rss_kB"] = static_cast<double>(rss_kb);
  state.counters["rss_MB"] = rss_kb / 1024.0;
}
BENCHMARK(BM_IdleWorkerRss)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
