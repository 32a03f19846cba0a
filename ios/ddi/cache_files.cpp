/*
 * Reads and replaces whole cache files and decides which plain http addresses count as local.
 * Neither reading nor writing judges the content, so callers check the bytes themselves.
 */
#include "ios/ddi/cache_files.h"

#include <fstream>
#include <sstream>

#include "platform/error.h"
#include "platform/paths.h"

namespace zelvor::ios::ddi {

std::optional<io::Bytes> read_cache_file(const std::filesystem::path& p) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return io::Bytes(s.begin(), s.end());
}

void write_cache_file(const std::filesystem::path& p, const io::Bytes& b) {
  std::filesystem::create_directories(p.parent_path());
  auto tmp = p;
  // Appended to the full name, so the temporary file lies beside its target and the rename stays
  // within one folder.
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    // A failed write throws before the rename, which leaves the earlier cache file as it was.
    if (!out.flush()) throw runtime_error("Cannot write " + platform::path_to_utf8(tmp));
  }
  platform::replace_file(tmp, p);
}

bool loopback_http(const std::string& url) {
  for (const char* prefix : {"http://127.", "http://localhost:", "http://localhost/", "http://[::1]"})
    if (url.rfind(prefix, 0) == 0) return true;
  return false;
}

}  // namespace zelvor::ios::ddi
