// The iOS 17.4+ tunnel against the fake phone (its network side in its own process with its own lwIP):
// one position round trip (set -> DTX answer), bulk throughput through the lwIP tunnel, memory per tunnel.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "ios/dtx/instruments.h"
#include "ios/rsd/rsd.h"
#include "ios/tunnel/tunnel.h"
#include "tests/fakes/lib/fake_phone_net.h"
#include "tests/fakes/lib/fake_phone_process.h"

using namespace zelvor;
using namespace zelvor::ios;
using namespace std::chrono_literals;

namespace {

std::unique_ptr<Tunnel> open_tunnel(fakes::FakePhoneProcess& phone) {
  int fd = phone.connect();
  return Tunnel::open(std::make_unique<FdTunnelIo>(fd, fd), 20s);
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

void BM_PositionRoundTrip(benchmark::State& state) {
  fakes::FakePhoneProcess phone;
  auto t = open_tunnel(phone);
  DvtProvider dvt(t->connect(fakes::FAKE_DTX_PORT, 20s), 20s);
  LocationSimulation loc(dvt);
  std::vector<double> us;
  double lat = 10;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    loc.set(lat, 20);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    lat += 1e-5;
  }
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}
BENCHMARK(BM_PositionRoundTrip)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_TunnelBulk10MBEachWay(benchmark::State& state) {
  fakes::FakePhoneProcess phone;
  auto t = open_tunnel(phone);
  const std::size_t size = 10u << 20;
  Bytes out(size, 0x5A), in(size);
  for (auto _ : state) {
    auto s = t->connect(fakes::FAKE_ECHO_PORT, 20s);
    auto writer = std::async(std::launch::async, [&] { s->write_all(out, 60s); });
    s->read_exact(in.data(), in.size(), 60s);
    writer.get();
  }
  // Each iteration moves 10 MB out and the same 10 MB back.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size * 2));
}
BENCHMARK(BM_TunnelBulk10MBEachWay)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemoryPerTunnel(benchmark::State& state) {
  const int n = 4;
  for (auto _ : state) {
    std::vector<std::unique_ptr<fakes::FakePhoneProcess>> phones;
    std::vector<std::unique_ptr<Tunnel>> tunnels;
    for (int i = 0; i < n; ++i)
      phones.push_back(std::make_unique<fakes::FakePhoneProcess>(
          fakes::FakePhoneProcessOptions{"fd00:77:0:" + std::to_string(i + 1), 58783, true}));
    // Warm lwIP up once so its start-up is not counted per tunnel.
    tunnels.push_back(open_tunnel(*phones[0]));
    long before = rss_kib();
    for (int i = 1; i < n; ++i) {
      tunnels.push_back(open_tunnel(*phones[static_cast<std::size_t>(i)]));
      auto s = tunnels.back()->connect(fakes::FAKE_ECHO_PORT, 20s);
      std::uint8_t b = 1;
      s->write_all(&b, 1, 20s);
      s->read_exact(&b, 1, 20s);
    }
    state.counters["rss_kib_per_tunnel"] = static_cast<double>(rss_kib() - before) / (n - 1);
  }
}
BENCHMARK(BM_MemoryPerTunnel)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
