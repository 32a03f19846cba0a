#include "app/windows_setup/pc.h"

#include <system_error>
#include <thread>

#include "platform/error.h"
#include "platform/open_url.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/streams.h"

namespace zelvor::windows_setup {

Runner process_runner() {
  return [](const Command& c) -> std::optional<std::string> {
    if (c.argv.empty()) return std::nullopt;
    platform::ChildOptions o;
    o.argv = c.argv;
    o.merge_stderr = c.with_errors;
    try {
      platform::ChildResult r =
          platform::run(o, std::chrono::duration_cast<std::chrono::milliseconds>(c.limit));
      if (r.timed_out) return std::nullopt;
      return console_text_to_utf8(r.output);
    } catch (const Error&) {
      // The program is missing or the system refused to start it: as if it had done nothing.
      return std::nullopt;
    }
  };
}

Pc default_pc() {
  Pc pc;
  pc.run = process_runner();
  pc.env = [](const std::string& name) { return env_value(name); };
  try {
    pc.folders = {platform::system_folder(), platform::windows_folder(), platform::program_data_folder()};
  } catch (const std::exception&) {
    // Without them no system program is started and no folder of the system is written.
  }
  try {
    pc.folders.program_files = platform::program_files_folder();
  } catch (const std::exception&) {
    // Without it winget is not run.
  }
  pc.admin_folder = admin_only_folder;
  pc.admin_owned = admin_owned;
  pc.list_folder = folder_names;
  pc.hold = hold_file;
  pc.signature = file_signature;
  pc.exists = [](const std::filesystem::path& f) {
    std::error_code ec;
    return std::filesystem::exists(f, ec);
  };
  pc.which = [](const std::string& name) { return platform::which(name); };
  pc.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  pc.say = [](const std::string& line) { platform::print_line(line); };
  pc.open_url = [](const std::string& url) { platform::open_url(url); };
  pc.elevate = elevate_and_wait;
  try {
    pc.self = platform::executable_path();
  } catch (const std::exception&) {
    // Without its own path the program starts no elevated copy (run_admin_task gives none).
  }
  return pc;
}

std::string quiet_run(const Pc& pc, const std::vector<std::string>& command, std::chrono::seconds timeout) {
  Command c;
  c.argv = command;
  c.limit = timeout;
  c.with_errors = true;
  return pc.run(c).value_or("");
}

std::string system_program(const Pc& pc, const std::string& name) {
  namespace fs = std::filesystem;
  if (pc.folders.system.empty()) return "";
  if (pc.windows) {
    // PowerShell 5 lives in a folder of its own below System32.
    if (name == "powershell")
      return utf8_of_path(pc.folders.system / "WindowsPowerShell" / "v1.0" / "powershell.exe");
    return utf8_of_path(pc.folders.system / (name + ".exe"));
  }
  for (const fs::path& dir :
       {pc.folders.system, fs::path("/usr/sbin"), fs::path("/usr/bin"), fs::path("/sbin"), fs::path("/bin")})
    if (pc.exists && pc.exists(dir / name)) return utf8_of_path(dir / name);
  return utf8_of_path(pc.folders.system / name);
}

std::vector<std::string> folder_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  // Bounded: a folder that keeps changing while it is read still ends the walk.
  for (std::size_t n = 0; !ec && it != end && n < 100000; it.increment(ec), ++n)
    names.push_back(utf8_of_path(it->path().filename()));
  return names;
}

std::filesystem::path path_from_utf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_of_path(const std::filesystem::path& path) {
  std::u8string u = path.u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace zelvor::windows_setup
