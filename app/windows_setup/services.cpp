#include "app/windows_setup/services.h"

#include <algorithm>

namespace zelvor::windows_setup {

namespace {

constexpr std::chrono::seconds QUERY_LIMIT{10};

bool holds(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }

// sc's answer for a service (standard output only), or none when sc did not run.
std::optional<std::string> sc_query(const Pc& pc, const char* service) {
  return pc.run(Command{{system_program(pc, "sc"), "query", service}, QUERY_LIMIT, false});
}

// Linux: the daemon runs when pidof names a process of it.
bool daemon_running(const Pc& pc, const char* name) {
  auto out = pc.run(Command{{system_program(pc, "pidof"), name}, QUERY_LIMIT, false});
  return out && std::any_of(out->begin(), out->end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Linux: the daemon's program is installed (system folders are not always on a user's search path).
bool daemon_installed(const Pc& pc, const char* name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/sbin", "/usr/local/bin"})
    if (pc.exists(std::filesystem::path(dir) / name)) return true;
  return !pc.which(name).empty();
}

}  // namespace

std::string driver_state(const Pc& pc) {
  if (!pc.windows) {
    if (daemon_running(pc, "usbmuxd")) return "ok";
    return daemon_installed(pc, "usbmuxd") ? "stopped" : "missing";
  }
  auto out = sc_query(pc, APPLE_SERVICE);
  if (!out) return "missing";
  if (holds(*out, "RUNNING")) return "ok";
  if (holds(*out, "STOPPED") || holds(*out, "PENDING")) return "stopped";
  // The error text of a service that does not exist, and every other state.
  return "missing";
}

bool driver_ok(const Pc& pc) { return driver_state(pc) == "ok"; }

bool bonjour_ok(const Pc& pc) {
  if (!pc.windows) return daemon_running(pc, "avahi-daemon");
  auto out = sc_query(pc, BONJOUR_SERVICE);
  return out && holds(*out, "RUNNING");
}

std::filesystem::path runtime_library(const Pc& pc, const std::string& file) {
  if (pc.folders.system.empty()) return {};
  return pc.folders.system / file;
}

bool vcredist_ok(const Pc& pc) {
  if (pc.folders.system.empty()) return false;
  return pc.exists(runtime_library(pc, "vcruntime140.dll")) && pc.exists(runtime_library(pc, "ucrtbase.dll"));
}

}  // namespace zelvor::windows_setup
