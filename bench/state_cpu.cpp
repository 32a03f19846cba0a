// CPU per "state" request with a realistic data.json (hundreds of favourites, a full history, a
// schedule: a reply of about 46 KB). The page polls "state" every second per open tab, so this is the
// program's steady background cost. Measured twice: the action and its JSON text in-process (the
// benchmark's own CPU time), and whole requests over loopback (the process's CPU per request, server
// threads included).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <fstream>
#include <thread>

#include "app/actions.h"
#include "app/app.h"
#include "app/settings.h"
#include "app/http_server.h"
#include "app/page_wiring.h"
#include "platform/json_text.h"
#include "tests/fakes/lib/raw_http.h"

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

ojson realistic_data() {
  ojson data;
  auto entry = [](const std::string& name, int i) {
    return ojson{{"name", name}, {"point", ojson::array({48.85 + i * 0.0013171, 2.35 + i * 0.0021343})}};
  };
  data["favorites"] = ojson::array();
  for (int i = 0; i < 455; ++i)
    data["favorites"].push_back(entry("Café " + std::to_string(i) + ", Rue de la République", i));
  data["history"] = ojson::array();
  for (int i = 0; i < 50; ++i) data["history"].push_back(entry("Map point", i));
  data["schedule"] = ojson::array();
  for (int i = 0; i < 24; ++i) {
    ojson e = entry("Office " + std::to_string(i), i);
    e["time"] = (i < 10 ? "0" : "") + std::to_string(i) + ":30";
    data["schedule"].push_back(e);
  }
  data["devices"] = ojson::object();
  for (int i = 0; i < 6; ++i)
    data["devices"]["00008110-00" + std::to_string(i) + "A3C2E0C8801E"] = {
        {"name", "iPhone " + std::to_string(i)}, {"version", "17.5"}};
  data["theme"] = "night";
  data["guide_seen"] = true;
  return data;
}

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Program {
  fs::path home;
  zelvor::ProcessSettings settings;
  std::unique_ptr<zelvor::App> app;
  Program() {
    home = fs::temp_directory_path() / ("zelvor-bench-state-" + std::to_string(::getpid()));
    fs::create_directories(home / "here");
    fs::create_directories(home / ".brimsel");
    std::ofstream(home / "here" / "ui.html") << "__TOKEN__";
    std::ofstream(home / ".brimsel" / "data.json") << zelvor::json_text(realistic_data(), 1);
    ::setenv("HOME", home.c_str(), 1);
    settings = zelvor::process_setup({"zelvor", "--no-window"}, {.compiled = false, .here = home / "here"});
    app = std::make_unique<zelvor::App>(settings);  // no links: the table stays empty
  }
  ~Program() { fs::remove_all(home); }
};

Program& program() {
  static Program p;
  return p;
}

void BM_StateActionAndText(benchmark::State& st) {
  auto& p = program();
  std::size_t bytes = 0;
  for (auto _ : st) {
    std::string text = zelvor::json_text(zelvor::action(p.app->actions, "state", nlohmann::json::object()));
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  st.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StateActionAndText)->Unit(benchmark::kMicrosecond);

// The writer alone on the whole reply as plain values (no text written beforehand), against nlohmann's
// own dump of the same value.
ojson plain_reply() {
  return ojson::parse(
      zelvor::json_text(zelvor::action(program().app->actions, "state", nlohmann::json::object())));
}

void BM_ReplyJsonText(benchmark::State& st) {
  ojson reply = plain_reply();
  for (auto _ : st) benchmark::DoNotOptimize(zelvor::json_text(reply));
}
BENCHMARK(BM_ReplyJsonText)->Unit(benchmark::kMicrosecond);

void BM_ReplyNlohmannDump(benchmark::State& st) {
  ojson reply = plain_reply();
  for (auto _ : st)
    benchmark::DoNotOptimize(reply.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
}
BENCHMARK(BM_ReplyNlohmannDump)->Unit(benchmark::kMicrosecond);

void BM_StateOverLoopback(benchmark::State& st) {
  auto& p = program();
  zelvor::HandlerConfig c;
  c.token = p.settings.token;
  c.here = p.home / "here";
  c.action = [&](const std::string& name, const nlohmann::json& body) {
    return zelvor::action(p.app->actions, name, body);
  };
  zelvor::HttpServer server(c);
  std::thread serve([&] { server.serve_forever(); });
  std::string request = zelvor::testing::post_request("/state", server.port(), p.settings.token, "");
  int failed = 0;
  long requests = 0;
  double cpu0 = process_cpu_seconds();
  for (auto _ : st) {
    auto r = zelvor::testing::raw_request(server.port(), request, std::chrono::seconds(10));
    failed += r.status != 200;
    ++requests;
  }
  double cpu = process_cpu_seconds() - cpu0;
  st.counters["process_cpu_us_per_request"] = cpu / static_cast<double>(requests) * 1e6;
  st.counters["failed"] = failed;
  server.shutdown();
  serve.join();
  server.server_close();
}
BENCHMARK(BM_StateOverLoopback)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
