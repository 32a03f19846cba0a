#include "app/log.h"

#include <system_error>

#include "app/globals.h"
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

void start_log() {
  if (!COMPILED) return;
  start_log_in(DATA_DIR);
}

OnceLog::OnceLog(Clock clock, Print print) : clock_(std::move(clock)), print_(std::move(print)) {}

bool OnceLog::operator()(const std::string& text) {
  double now = clock_();
  {
    // Test and update in one step, so two threads with the same text print it once.
    std::lock_guard lock(mutex_);
    auto it = noted_.find(text);
    if (it != noted_.end() && !(now - it->second > 60.0)) return false;
    noted_[text] = now;
  }
  print_(text);
  return true;
}

OnceLog& _noted() {
  // Never destroyed: background threads may log until the process ends.
  static OnceLog* table = new OnceLog(wall_seconds, [](const std::string& t) { platform::print_line(t); });
  return *table;
}

void log_once(const std::string& text) { _noted()(text); }

}  // namespace zelvor
