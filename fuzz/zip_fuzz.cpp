// The Android tools archive as a download delivers it: the member check and unpacking end in files inside
// the target folder or a clean exception, and never write outside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/discovery/adb.h"
#include "fuzz/fuzz_folder.h"
#include "platform/error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  const fs::path& dir = zelvor::fuzz::fuzz_folder();
  // Deep inside the fuzz folder, so that a member climbing a few levels out still lands where it is seen.
  const fs::path root = dir / "a" / "b" / "c" / "data";
  std::error_code ec;
  fs::remove_all(dir / "a", ec);
  fs::create_directories(root);
  try {
    // A small cap, so that the fuzzer's short inputs reach it too.
    zelvor::discovery::unpack_zip(std::string(reinterpret_cast<const char*>(data), size), root, 1 << 20);
  } catch (const zelvor::Error&) {
  } catch (const fs::filesystem_error&) {
  }
  // Nothing in the fuzz folder but the target folder, its parents and what lies inside it.
  const std::string inside = root.string() + "/";
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string path = entry.path().string();
    if (path.rfind(inside, 0) == 0 || root.string().rfind(path, 0) == 0) continue;
    std::abort();
  }
  fs::remove_all(dir / "a", ec);
  return 0;
}
