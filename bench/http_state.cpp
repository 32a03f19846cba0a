// The "state" action over loopback: 16 clients, each request on its own connection, against our page
// server and against a minimal Python ThreadingHTTPServer answering the same JSON. Reports requests per
// second, p99 latency and the throughput ratio; also the resident memory of an idle page server.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "app/actions.h"
#include "app/settings.h"
#include "app/http_server.h"
#include "app/page_wiring.h"
#include "platform/json_text.h"
#include "platform/process.h"
#include "tests/fakes/lib/raw_http.h"

namespace fs = std::filesystem;

namespace {

struct Load {
  double rps = 0, p50_ms = 0, p99_ms = 0;
  int failed = 0;
};

Load drive(std::uint16_t port, const std::string& request, int clients, int per_client) {
  std::vector<std::vector<double>> lat(clients);
  std::atomic<int> failed{0};
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int c = 0; c < clients; ++c)
    ts.emplace_back([&, c] {
      for (int i = 0; i < per_client; ++i) {
        auto a = std::chrono::steady_clock::now();
        auto r = zelvor::testing::raw_request(port, request, std::chrono::seconds(10));
        auto b = std::chrono::steady_clock::now();
        if (r.status != 200) ++failed;
        lat[c].push_back(std::chrono::duration<double, std::milli>(b - a).count());
      }
    });
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Load l;
  l.rps = all.size() / secs;
  l.p50_ms = all[all.size() / 2];
  l.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  l.failed = failed;
  return l;
}

double rss_mb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

void BM_StateSixteenClients(benchmark::State& st) {
  fs::path home = fs::temp_directory_path() / ("zelvor-bench-" + std::to_string(::getpid()));
  fs::create_directories(home / "here");
  std::ofstream(home / "here" / "ui.html") << "__TOKEN__";
  ::setenv("HOME", home.c_str(), 1);
  const zelvor::ProcessSettings settings =
      zelvor::process_setup({"zelvor", "--no-window"}, {.compiled = false, .here = home / "here"});
  zelvor::App app(settings);
  zelvor::ActionServices& services = app.actions;
  zelvor::HandlerConfig c;
  c.token = settings.token;
  c.here = home / "here";
  c.action = [&](const std::string& name, const nlohmann::json& body) {
    return zelvor::action(services, name, body);
  };
  zelvor::HttpServer server(c);
  std::thread serve([&] { server.serve_forever(); });
  std::uint16_t port = server.port();
  std::string request = zelvor::testing::post_request("/state", port, settings.token, "");
  std::string body = zelvor::json_text(zelvor::action(services, "state", nlohmann::json::object()));
  double idle_rss = rss_mb();

  // The yardstick, answering the same JSON text.
  zelvor::platform::ChildOptions o;
  o.argv = {"python3", std::string(ZELVOR_SOURCE_DIR) + "/bench/http_state_server.py", "0", body};
  o.pipe_stdout = true;
  auto py = zelvor::platform::Child::start(o);
  auto line = py->read_line();
  std::uint16_t py_port = static_cast<std::uint16_t>(line ? std::atoi(line->c_str()) : 0);
  std::string py_request = zelvor::testing::post_request("/state", py_port, "", "");

  const int clients = 16, per_client = 400;
  for (auto _ : st) {
    Load ours = drive(port, request, clients, per_client);
    Load theirs = drive(py_port, py_request, clients, per_client);
    st.counters["ours_rps"] = ours.rps;
    st.counters["ours_p50_ms"] = ours.p50_ms;
    st.counters["ours_p99_ms"] = ours.p99_ms;
    st.counters["ours_failed"] = ours.failed;
    st.counters["python_rps"] = theirs.rps;
    st.counters["python_p99_ms"] = theirs.p99_ms;
    st.counters["python_failed"] = theirs.failed;
    st.counters["ratio"] = ours.rps / theirs.rps;
  }
  st.counters["idle_rss_mb"] = idle_rss;
  st.counters["rss_after_mb"] = rss_mb();
  py->kill();
  py->wait();
  server.shutdown();
  serve.join();
  server.server_close();
  fs::remove_all(home);
}
BENCHMARK(BM_StateSixteenClients)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
