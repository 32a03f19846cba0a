#include "app/log.h"

#include <system_error>

#include "platform/paths.h"
#include "platform/host.h"
#include "platform/streams.h"

namespace zelvor {

void ensure_streams() noexcept { platform::ensure_streams(); }

std::string own_log_name() { return "zelvor-" + std::to_string(platform::process_id()) + ".log"; }

namespace {

// The shared "zelvor.log", the previous one kept as "zelvor.old.log".
bool rotate_and_open(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path log = folder / "zelvor.log";
  if (fs::exists(log, ec)) {
    auto size = fs::file_size(log, ec);
    if (ec) return false;
    if (size != 0) platform::replace_file(log, folder / "zelvor.old.log");
  } else if (ec) {
    return false;
  }
  return platform::redirect_output_to(log);
}

}  // namespace

bool start_log_in(const std::filesystem::path& folder, bool beside_another) noexcept {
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
    if (!beside_another) {
      try {
        if (rotate_and_open(folder)) return true;
      } catch (...) {
        // Held by a running instance: a log of its own below.
      }
    }
    return platform::redirect_output_to(folder / own_log_name());
  } catch (...) {
    return false;
  }
}

void start_log(const ProcessSettings& settings, bool beside_another) {
  if (!settings.compiled) return;
  start_log_in(settings.data_dir, beside_another);
}

}  // namespace zelvor
