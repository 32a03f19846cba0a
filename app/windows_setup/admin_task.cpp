#include "app/windows_setup/admin_task.h"

#include <nlohmann/json.hpp>

#include "app/windows_setup/apple_repair.h"
#include "app/windows_setup/powershell.h"
#include "platform/json_text.h"
#include "platform/text.h"
#include "platform/outside_json.h"
#include "platform/win_command.h"

namespace zelvor::windows_setup {

using ojson = nlohmann::ordered_json;

bool is_admin_task(const std::string& name) {
  for (const char* t : ADMIN_TASKS)
    if (name == t) return true;
  return false;
}

std::string parameter_line(const std::vector<std::string>& args) {
  std::string line;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) line += ' ';
    line += platform::win::quote_argument(args[i]);
  }
  return line;
}

std::optional<std::uint32_t> run_admin_task(const Pc& pc, const std::string& name,
                                            const std::vector<std::string>& arguments,
                                            std::chrono::seconds wait) {
  if (!is_admin_task(name)) return std::nullopt;
  // The copy is the program's own executable as the system names it: a relative argument 0 could name
  // another file, which would then run as administrator.
  if (pc.self.empty() || !pc.elevate) return std::nullopt;
  std::vector<std::string> args{"--admin-task", name};
  args.insert(args.end(), arguments.begin(), arguments.end());
  // Its log lies where only administrators can change anything, not beside this one.
  if (pc.windows && !pc.folders.program_data.empty())
    pc.say("The administrator's task " + name + " writes its log to " +
           utf8_of_path(pc.folders.program_data / "Zelvor" / "zelvor.log"));
  return pc.elevate(pc.self, parameter_line(args), wait);
}

std::string encode_names(const std::vector<std::string>& names) {
  ojson list = ojson::array();
  for (const auto& n : names) list.push_back(n);
  return base64_encode(json_text(list));
}

std::optional<std::vector<std::string>> decode_names(const std::string& argument) {
  auto bytes = base64_decode(argument);
  if (!bytes) return std::nullopt;
  auto points = utf8_code_points(*bytes);
  if (!points) return std::nullopt;
  // A byte-order mark is not JSON (the JSON reader would skip it silently).
  if (!points->empty() && (*points)[0] == 0xFEFF) return std::nullopt;
  std::optional<ojson> parsed = try_parse_outside_ordered_json(*bytes);
  if (!parsed) return std::nullopt;
  const ojson& value = *parsed;
  std::vector<std::string> names;
  auto keep = [&](std::string text) {
    if (names.size() < MAX_NETWORK_NAMES) names.push_back(std::move(text));
  };
  if (value.is_array()) {
    for (const auto& item : value) keep(value_text(item));
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) keep(it.key());
  } else if (value.is_string()) {
    // A text's items are its characters.
    auto chars = utf8_code_points(value.get<std::string>());
    if (!chars) return std::nullopt;
    for (char32_t c : *chars) keep(utf8_of(c));
  } else {
    return std::nullopt;
  }
  return names;
}

std::string network_script(const std::vector<std::string>& names) {
  if (names.empty()) return "";
  // Each profile is picked by its exact name: -InterfaceAlias would read a name such as "*" as a pattern.
  std::string script = "$p = @(NetConnection\\Get-NetConnectionProfile)";
  for (const auto& name : names)
    script += "; $p | Where-Object { $_.InterfaceAlias -eq " + ps_quote(name) +
              " } | NetConnection\\Set-NetConnectionProfile -NetworkCategory Private";
  return script;
}

std::string network_module_import(const Pc& pc) {
  // By its full path: a module of that name in the user's own module folders must not stand in for it.
  std::filesystem::path manifest =
      pc.folders.system / "WindowsPowerShell" / "v1.0" / "Modules" / "NetConnection" / "NetConnection.psd1";
  return "try { Import-Module -Name " + ps_quote(utf8_of_path(manifest)) +
         " -ErrorAction Stop } catch { exit 1 }";
}

int admin_task_main(const Pc& pc, const std::vector<std::string>& args) {
  std::string name = args.empty() ? "" : args[0];
  if (name == "repair-apple") return repair_apple(pc) ? 0 : 1;
  if (name == "network-private" && args.size() >= 2) {
    auto names = decode_names(args[1]);
    if (!names) return 2;
    std::string script = names->empty() ? "" : network_module_import(pc) + "; " + network_script(*names);
    quiet_run(pc, powershell_encoded(script, system_program(pc, "powershell")), std::chrono::seconds(60));
    return 0;
  }
  return 2;
}

}  // namespace zelvor::windows_setup
