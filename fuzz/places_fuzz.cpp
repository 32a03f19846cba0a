// places.json as the file beside the program holds it: loading and the place-list searches over it must
// end in a result, no result or a clean exception.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "core/geo_request.h"
#include "platform/json_text.h"
#include "core/places.h"
#include "fuzz/fuzz_folder.h"
#include "platform/error.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The search logs a broken list on standard output; the fuzzer's own report goes to standard error.
  if (!std::freopen("/dev/null", "w", stdout)) return 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto file = zelvor::fuzz::fuzz_folder() / "places.json";
  zelvor::fuzz::write_file(file, text);
  zelvor::NoGeoService offline;               // the web stage answers "not reachable", with no network
  zelvor::PlaceSearch search(file, offline);  // a new search reads the file afresh
  for (const char* query :
       {"Paris, France", "paris", "fra", "uk", "Springfield, IL", "Mexico", "a, b", "48 2"}) {
    try {
      auto found = search.search(query);
      (void)zelvor::json_text(found);
    } catch (const zelvor::Error&) {
    }
  }
  return 0;
}
