// data.json as the user's disk holds it: loading must never fail, saving must work, and what a save wrote
// must load back as the same data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/store.h"
#include "fuzz/fuzz_folder.h"
#include "platform/error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& dir = zelvor::fuzz::fuzz_folder();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    std::filesystem::remove_all(entry.path(), ec);
  auto file = dir / "data.json";
  zelvor::fuzz::write_file(file, std::string_view(reinterpret_cast<const char*>(data), size));

  zelvor::Store store(file, [](const std::string&) {});
  try {
    store.add_history("Fuzz", zelvor::Point{1.5, -2.25});
  } catch (const zelvor::Error& e) {
    // Only a "history" of the wrong type may refuse; the file must still be savable.
    store.save();
  }
  zelvor::Store again(file, [](const std::string&) {});
  if (again.data != store.data) std::abort();
  return 0;
}
