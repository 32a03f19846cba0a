#include "app/log.h"

#include <system_error>

#include "platform/paths.h"
#include "platform/streams.h"

namespace zelvor {

void ensure_streams() noexcept { platform::ensure_streams(); }

bool start_log_in(const std::filesystem::path& folder) noexcept {
  namespace fs = std::filesystem;
  try {
    std::error_code ec;
    bool created = fs::create_directories(folder, ec);
    if (ec) return false;
#ifndef _WIN32
    // The data folder holds the page token (running.json, the log): the owner's alone.
    if (created) fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
#else
    (void)created;
#endif
    fs::path log = folder / "zelvor.log";
    if (fs::exists(log, ec)) {
      auto size = fs::file_size(log, ec);
      if (ec) return false;
      if (size != 0) platform::replace_file(log, folder / "zelvor.old.log");
    } else if (ec) {
      return false;
    }
    return platform::redirect_output_to(log);
  } catch (...) {
    return false;
  }
}

void start_log(const ProcessSettings& settings) {
  if (!settings.compiled) return;
  start_log_in(settings.data_dir);
}

}  // namespace zelvor
