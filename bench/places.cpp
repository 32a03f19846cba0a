// Place list loading, local place search and track reading.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "core/core.h"

namespace {

const std::filesystem::path SHIPPED = std::filesystem::path(ZELVOR_SOURCE_DIR) / "resources" / "places.json";

// Peak resident memory in kB (VmHWM), or -1 where /proc does not tell.
long peak_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}
long resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}
void BM_LoadPlaces(benchmark::State& state) {
  // Memory of the first load in this process (this benchmark runs first): the peak growth includes the
  // parse's passing use, "kept" is what the cached list holds afterwards.
  static const long before_peak = peak_kb(), before_resident = resident_kb();
  static zelvor::NoGeoService offline;
  static const std::shared_ptr<const zelvor::Places> first = zelvor::PlaceSearch(SHIPPED, offline).places();
  static const long after_peak = peak_kb(), after_resident = resident_kb();
  std::shared_ptr<const zelvor::Places> kept;
  for (auto _ : state) {
    kept = zelvor::PlaceSearch(SHIPPED, offline)
               .places();  // a new search has no cache: every round reads the file
    benchmark::DoNotOptimize(kept);
  }
  state.counters["first_load_peak_growth_MB"] = static_cast<double>(after_peak - before_peak) / 1024.0;
  state.counters["first_load_kept_MB"] = static_cast<double>(after_resident - before_resident) / 1024.0;
  state.counters["city_keys"] = static_cast<double>(first->cities.size());
}
BENCHMARK(BM_LoadPlaces)->Unit(benchmark::kMillisecond);

void BM_SearchPlaceLocalHit(benchmark::State& state) {
  zelvor::NoGeoService offline;
  zelvor::PlaceSearch search(SHIPPED, offline);
  search.places();
  const char* texts[] = {"Paris, France", "Springfield, IL", "São Paulo", "Mexico"};
  const char* text = texts[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(search.search(text));
  state.SetLabel(text);
}
BENCHMARK(BM_SearchPlaceLocalHit)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

void BM_ParseTrack100k(benchmark::State& state) {
  std::string gpx =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gpx version=\"1.1\" creator=\"x\" "
      "xmlns=\"http://www.topografix.com/GPX/1/1\">\n <trk>\n  <name>Long</name>\n  <trkseg>\n";
  for (int i = 0; i < 100000; ++i) {
    double lat = 48.0 + i * 1e-5, lon = 2.0 + i * 1.3e-5;
    gpx += "   <trkpt lat=\"" + zelvor::float_text(lat) + "\" lon=\"" + zelvor::float_text(lon) +
           "\"><ele>35.2</ele><time>2024-05-01T10:00:00Z</time></trkpt>\n";
  }
  gpx += "  </trkseg>\n </trk>\n</gpx>\n";
  for (auto _ : state) {
    zelvor::Path path = zelvor::parse_track(gpx);
    if (path.size() != 100000) state.SkipWithError("wrong point count");
    benchmark::DoNotOptimize(path);
  }
  state.counters["MB"] = static_cast<double>(gpx.size()) / 1e6;
}
BENCHMARK(BM_ParseTrack100k)->Unit(benchmark::kMillisecond);

// Hostile shapes: one element with 32,000 attributes, and 80,000 levels of prefixed elements (each name's
// prefix resolved through all the levels above it). Both must read in time linear in the text.
void BM_ParseTrackManyAttributes(benchmark::State& state) {
  std::string text = "<gpx><wpt lat=\"1\" lon=\"2\"";
  for (int i = 0; i < 32000; ++i) text += " a" + std::to_string(i) + "=\"x\"";
  text += "/></gpx>";
  for (auto _ : state) benchmark::DoNotOptimize(zelvor::parse_track(text));
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_ParseTrackManyAttributes)->Unit(benchmark::kMillisecond);

void BM_ParseTrackDeepNesting(benchmark::State& state) {
  std::string text = "<k:kml xmlns:k=\"urn:k\">";
  for (int i = 0; i < 80000; ++i) text += "<k:a>";
  text += "<k:coordinates>2,1</k:coordinates>";
  for (int i = 0; i < 80000; ++i) text += "</k:a>";
  text += "</k:kml>";
  for (auto _ : state) benchmark::DoNotOptimize(zelvor::parse_track(text));
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_ParseTrackDeepNesting)->Unit(benchmark::kMillisecond);

}  // namespace
