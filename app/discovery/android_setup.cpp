/*
 * Moves Android phones from the USB cable to adb over Wi-Fi without user action. A loop repeats
 * passes; each pass reads adb's device list, narrows it to phones that are due, and for each one
 * looks up the Wi-Fi address, switches the phone to TCP and connects. Two memories steer this:
 * tried_ spaces out the attempts on a phone, and the shared done set ends them once a connection
 * has succeeded.
 */
#include "app/discovery/android_setup.h"

#include <regex>
#include <sstream>

#include "app/discovery/adb.h"
#include "app/discovery/pairing.h"
#include "platform/error.h"
#include "platform/line_splitter.h"

namespace zelvor::discovery {

namespace {

std::vector<std::string> fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

// LF, CR LF and a lone CR each end a line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  platform::LineSplitter splitter;
  splitter.feed(text, [&](const std::string& line) {
    out.push_back(line);
    return true;
  });
  if (auto last = splitter.finish()) out.push_back(*last);
  return out;
}

}  // namespace

bool safe_serial(const std::string& serial) {
  if (serial.size() < 3 || serial.size() > 80) return false;
  for (unsigned char c : serial) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string same_wifi_note(const std::string& name) {
  return name + ": connect the phone to the same Wi-Fi as this PC to use it without the cable.";
}

AndroidSetup::AndroidSetup(AndroidSetupOptions options) : o_(std::move(options)) {}

void AndroidSetup::auto_setup(const platform::StopSignal& stop) {
  while (!stop.stop_requested()) {
    try {
      auto_android(&stop);
    } catch (const std::exception& e) {
      o_.log("Automatic setup: " + kind_name(e) + " " + e.what());
    } catch (...) {
      o_.log("Automatic setup: unknown failure");
    }
    if (platform::pause(o_.wait, o_.pass_pause, stop)) return;
  }
}

void AndroidSetup::auto_android(const platform::StopSignal* stop_signal) {
  // A signal that is not requested here stands in for null, so the code below needs no null
  // checks.
  static const platform::StopSignal never;
  const platform::StopSignal& stop = stop_signal ? *stop_signal : never;
  std::string list;
  try {
    list = o_.adb({"devices"});
  } catch (const std::exception& e) {
    if (is_adb_failure(e)) return;  // the normal case before the tools are downloaded
    throw;
  }
  auto all = lines(list);
  const double now = o_.now();
  // Entry 0 is adb's heading, "List of devices attached"; an empty output never enters the loop.
  for (std::size_t i = 1; i < all.size() && !stop.stop_requested(); ++i) {
    auto f = fields(all[i]);
    // Phones listed as "unauthorized" or "offline" cannot take commands yet and wait for a later
    // pass.
    if (f.size() < 2 || f[1] != "device") continue;
    const std::string& serial = f[0];
    if (serial.find(':') != std::string::npos || serial.find("._adb") != std::string::npos) continue;
    if (o_.done->contains(serial) || !safe_serial(serial)) continue;
    auto it = tried_.find(serial);
    // An untried phone counts as tried at time 0, so by wall-clock time it is due at once. With 20
    // s, one tried at 1000 is skipped at 1012 and due at 1020.
    if (now - (it == tried_.end() ? 0.0 : it->second) < o_.retry_seconds) continue;
    tried_[serial] = now;  // before the attempt: a failed one is tried again 20 s later
    try {
      attempt(serial, stop);
    } catch (const std::exception& e) {
      if (!is_adb_failure(e)) throw;
    }
  }
}

void AndroidSetup::attempt(const std::string& serial, const platform::StopSignal& stop) {
  std::string name = o_.adb({"-s", serial, "shell", "getprop", "ro.product.model"});
  if (name.empty()) name = ANDROID_DEFAULT_NAME;
  // Looked up before tcpip: without an address the phone keeps its USB mode and stays out of done,
  // so a later pass asks again.
  auto address = wlan_address(serial);
  if (!address) {
    o_.say(same_wifi_note(name));
    return;
  }
  o_.adb({"-s", serial, "tcpip", "5555"});
  // tcpip restarts the phone's adb daemon, which needs a moment before it accepts a connection.
  if (platform::pause(o_.wait, o_.connect_pause, stop)) return;
  std::string answer = o_.adb({"connect", *address + ":5555"});
  // Also matches adb's "already connected to"; after another reply the phone stays out of done and
  // is retried.
  if (answer.find("connected") != std::string::npos) {
    o_.done->insert(serial);
    o_.say(wifi_ready(name));
  }
}

std::optional<std::string> AndroidSetup::wlan_address(const std::string& serial) {
  static const std::regex route(R"(wlan0.*\bsrc (\d+\.\d+\.\d+\.\d+))");
  static const std::regex inet(R"(inet (\d+\.\d+\.\d+\.\d+)/)");
  const std::vector<std::vector<std::string>> commands = {
      {"-s", serial, "shell", "ip", "route"},
      {"-s", serial, "shell", "ip", "-f", "inet", "addr", "show", "wlan0"},
  };
  for (const auto& command : commands) {
    std::string output = o_.adb(command);
    for (const auto& line : lines(output)) {
      std::smatch m;
      if (std::regex_search(line, m, route) || std::regex_search(line, m, inet)) return m[1].str();
    }
  }
  return std::nullopt;
}

}  // namespace zelvor::discovery
