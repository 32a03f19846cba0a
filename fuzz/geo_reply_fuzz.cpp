// The web service's answer to a place search and to a road route: the reply body goes through the client's
// reading (not JSON, or nested too deeply, is no reply) and the search and route judges; every outcome is a
// result the page can be sent or a clean exception.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/geo_request.h"
#include "platform/json_text.h"
#include "core/places.h"
#include "fuzz/fuzz_folder.h"
#include "platform/error.h"
#include "platform/outside_json.h"

namespace {
std::optional<nlohmann::ordered_json> reply;

// The web service answers with the input.
struct InputService : zelvor::GeoService {
  std::optional<nlohmann::ordered_json> ask(const nlohmann::ordered_json&) override { return reply; }
} service;
zelvor::PlaceSearch* search = nullptr;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto file = zelvor::fuzz::fuzz_folder() / "places.json";
  zelvor::fuzz::write_file(
      file, R"({"countries": [["France", "FR", "FRA", 48.85, 2.35]], "cities": [], "us_states": {}})");
  search = new zelvor::PlaceSearch(file, service);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  reply = zelvor::try_parse_outside_ordered_json(std::string_view(reinterpret_cast<const char*>(data), size));
  try {
    (void)zelvor::json_text(search->search("Nowhere in the list"));
  } catch (const zelvor::Error&) {
  }
  try {
    auto path = zelvor::road_route(service, zelvor::Path{{48.85, 2.35}, {48.86, 2.36}},
                                   nlohmann::ordered_json("car"));
    (void)zelvor::json_text(path);
  } catch (const zelvor::Error&) {
  }
  return 0;
}
