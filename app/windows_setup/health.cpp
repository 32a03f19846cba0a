/*
 * Gathers the answers of the PC's replaceable probes and the service checks into one ordered JSON
 * array for the page. The fixed rows and the service rows come first; then one device scan runs,
 * and its records are read twice, to count phones on Wi-Fi and to describe those on USB. A failing
 * device count is absorbed in its row, while an error of the scan reaches the caller.
 */
#include "app/windows_setup/health.h"

#include "app/windows_setup/services.h"
#include "platform/text.h"
#include "platform/error.h"

namespace zelvor::windows_setup {

using ojson = nlohmann::ordered_json;

namespace {

ojson row(const std::string& label, const std::string& detail, bool ok) {
  return ojson::array({label, detail, ok});
}

// Fixed when the program is built.
ojson runtime_row() {
#if defined(__clang__)
  return row("C++ runtime", std::string("Clang ") + __clang_version__, true);
#elif defined(__GNUC__)
  return row("C++ runtime", std::string("GCC ") + __VERSION__, true);
#elif defined(_MSC_VER)
  return row("C++ runtime", "Microsoft C++ " + std::to_string(_MSC_VER), true);
#else
  return row("C++ runtime", "C++20", true);
#endif
}

// A count means the service answered, even when it is 0: that gives "Running, 0 device(s)" with ok
// true. A missing probe and one that throws both leave no count.
ojson apple_row(const Pc& pc) {
  std::optional<std::size_t> n;
  try {
    if (pc.apple_devices) n = pc.apple_devices();
  } catch (...) {
    n.reset();
  }
  if (pc.windows) {
    if (n) return row("Apple connection service", "Running, " + std::to_string(*n) + " device(s)", true);
    return row("Apple connection service", "Install Apple Devices or iTunes", false);
  }
  const char* label = "Apple connection service (usbmuxd)";
  if (n) return row(label, "Running, " + std::to_string(*n) + " device(s)", true);
  // Without a count, the service state picks the advice; a state other than "stopped" or "missing"
  // ends in the last row.
  std::string state = driver_state(pc);
  if (state == "stopped") return row(label, "Not running. It starts when an iPhone is plugged in", false);
  if (state == "missing") return row(label, "Not installed. Install the usbmuxd package", false);
  return row(label, "Running, but it does not answer", false);
}

}  // namespace

ojson health(const Pc& pc) {
  // Tested before any probe runs, since calling an empty std::function would throw a less helpful
  // error.
  if (!pc.scan) throw runtime_error("Scanning for phones is not available yet.");
  ojson rows = ojson::array();
  rows.push_back(runtime_row());
  rows.push_back(row("iPhone library", "Built in", true));
  rows.push_back(apple_row(pc));
  std::optional<std::string> adb = pc.adb_path ? pc.adb_path() : std::nullopt;
  rows.push_back(row("Android tool (adb)", adb ? *adb : ADB_MISSING, adb.has_value()));
  // ok stays true even when discovery is not running, because USB works without it; only the text
  // changes.
  if (pc.windows)
    rows.push_back(row("Wi-Fi discovery (Bonjour)", bonjour_ok(pc) ? "Running" : BONJOUR_MISSING, true));
  else
    rows.push_back(row("Wi-Fi discovery (avahi)", bonjour_ok(pc) ? "Running" : AVAHI_MISSING, true));
  if (pc.windows) {
    bool ok = vcredist_ok(pc);
    rows.push_back(row("Windows C++ runtime", ok ? "Present" : VCREDIST_MISSING, ok));
  }

  auto records = pc.scan();
  std::size_t wifi = 0;
  // A record whose online state is unknown is not counted.
  for (const auto& r : records)
    if (r.link == "wifi" && r.online.value_or(false)) ++wifi;
  std::string hint =
      pc.windows ? "None now. Unlock the phone, keep it on the same Wi-Fi as this PC, and allow Zelvor "
                   "through Windows Firewall"
                 : "None now. Unlock the phone, keep it on the same Wi-Fi as this PC, and allow Zelvor "
                   "through the firewall";
  rows.push_back(row("Phones seen on Wi-Fi", wifi ? std::to_string(wifi) : hint, wifi != 0));
  for (const auto& r : records) {
    if (r.link != "usb") continue;
    // A note replaces the ready text and turns ok false. Without one, platform "iOS" and version
    // "17.4" give "iOS 17.4 ready".
    std::string detail = r.note.empty() ? r.platform + " " + r.version + " ready" : r.note;
    rows.push_back(row(r.name, detail, r.note.empty()));
  }
  return rows;
}

}  // namespace zelvor::windows_setup
