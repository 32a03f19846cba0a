#include "app/log.h"

#include <cstdio>
#include <system_error>

#include "app/windows_setup/pc.h"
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

std::filesystem::path elevated_log_folder(const std::filesystem::path& data_dir) {
#ifdef _WIN32
  (void)data_dir;
  return platform::program_data_folder() / "Zelvor";
#else
  return data_dir;
#endif
}

void start_elevated_log(const ProcessSettings& settings) {
  if (!settings.compiled) return;
  namespace fs = std::filesystem;
  try {
    fs::path folder = elevated_log_folder(settings.data_dir);
#ifndef _WIN32
    // The data folder holds the page token: a new one is the owner's alone.
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(folder, ec)) && fs::create_directory(folder, ec))
      fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
#endif
    if (!windows_setup::admin_only_folder(folder)) {
      std::string line = "No log file: others than the administrators can change " +
                         windows_setup::utf8_of_path(folder) + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
      return;
    }
    start_log_in(folder);
  } catch (const std::exception&) {
    // As start_log: file-system trouble leaves the streams as they were.
  }
}

void start_log(const ProcessSettings& settings, bool beside_another) {
  if (!settings.compiled) return;
  start_log_in(settings.data_dir, beside_another);
}

}  // namespace zelvor
