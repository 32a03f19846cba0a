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
  pc.admin_folder = admin_only_folder;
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

std::filesystem::path path_from_utf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_of_path(const std::filesystem::path& path) {
  std::u8string u = path.u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace zelvor::windows_setup
