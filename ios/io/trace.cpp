/*
 * Appends timestamped lines about the phone protocols to one size-limited log per device, and
 * supplies the helpers that keep secrets out of them. One process-wide file state sits behind a
 * mutex, with an atomic flag in front so that calls cost little while tracing is off. trace()
 * writes its text as given: callers must first pass values through masked_json, masked or
 * data_text.
 */
#include "ios/io/trace.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "platform/environment.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace zelvor::ios::io {

namespace {

// Short data is shown: flags, small identifiers. Anything longer may be key material.
constexpr std::size_t SHOWN_DATA = 8;

struct TraceFile {
  std::mutex mutex;
  std::ofstream out;
  std::size_t written = 0;
  std::size_t cap = TRACE_CAP;
  bool full = false;
  std::chrono::steady_clock::time_point start;
};

// Created on first use, so tracing does not depend on the order in which globals are initialised.
TraceFile& file() {
  static TraceFile f;
  return f;
}
std::atomic<bool> on{false};

// Letters, digits and "-" only: the device name becomes part of a file name.
std::string file_stem(const std::string& device) {
  std::string out;
  // The cast matters because isalnum is undefined for negative char values. A UTF-8 letter of two
  // bytes becomes two underscores.
  for (char c : device.substr(0, 64))
    out += std::isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '_';
  return out.empty() ? "unknown" : out;
}

// Only names decide what is hidden, at any depth. A secret name hides its whole value, objects and
// arrays included: {"HostID":"abc"} gives "<masked, 3 bytes>". Values that are not strings are
// measured by their JSON text, so 12345 counts as 5.
nlohmann::json masked_copy(const nlohmann::json& value) {
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, v] : value.items())
      out[k] = is_secret_name(k)
                   ? nlohmann::json(
                         masked(v.is_string() ? v.get_ref<const std::string&>().size() : v.dump().size()))
                   : masked_copy(v);
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& v : value) out.push_back(masked_copy(v));
    return out;
  }
  return value;
}

}  // namespace

void start_trace_from_environment(const std::string& device) {
  if (platform::environment_variable("ZELVOR_IOS_TRACE").value_or("") != "1") return;
  start_trace(platform::data_folder(), device);
}

void start_trace(const std::filesystem::path& folder, const std::string& device, std::size_t cap) {
  TraceFile& f = file();
  std::lock_guard lock(f.mutex);
  // Starting again while a trace runs switches to the new file.
  if (f.out.is_open()) f.out.close();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::filesystem::path path = folder / ("ios-trace-" + file_stem(device) + ".log");
  // The file is appended to, so what earlier runs left counts towards the cap. If the size cannot
  // be read, counting starts at 0.
  f.written =
      std::filesystem::exists(path, ec) ? static_cast<std::size_t>(std::filesystem::file_size(path, ec)) : 0;
  if (ec) f.written = 0;
  f.out.open(path, std::ios::binary | std::ios::app);
  f.cap = cap;
  f.full = f.written >= cap;
  f.start = std::chrono::steady_clock::now();
  on = f.out.is_open();
}

void stop_trace() {
  TraceFile& f = file();
  std::lock_guard lock(f.mutex);
  on = false;
  if (f.out.is_open()) f.out.close();
}

// Relaxed order is enough because this is just a quick filter; trace() checks the file again under
// the mutex.
bool tracing() noexcept { return on.load(std::memory_order_relaxed); }

void trace(std::string_view channel, std::string_view direction, const std::string& text) {
  if (!tracing()) return;
  TraceFile& f = file();
  std::lock_guard lock(f.mutex);
  if (!f.out.is_open() || f.full) return;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - f.start).count();
  char head[48];
  std::snprintf(head, sizeof head, "+%.3f ", seconds);
  std::string line = head;
  line.append(channel).append(" ").append(direction).append(" ");
  // Line breaks become spaces so that each call stays one line in the log.
  for (char c : text) line += c == '\n' || c == '\r' ? ' ' : c;
  line += '\n';
  // With a cap of 100 and 90 written, a 20 byte line is dropped, the notice is added and tracing
  // ends, even for shorter lines that would still fit. The notice itself is not counted.
  if (f.written + line.size() > f.cap) {
    f.full = true;
    f.out << "The trace stops here: the file reached its size limit.\n";
    f.out.flush();
    return;
  }
  f.written += line.size();
  f.out << line;
  // Flushing each line hands it to the system at once, so a crash of the process does not lose the
  // last ones.
  f.out.flush();
}

bool is_secret_name(std::string_view key) {
  // Matched with exact case before lowering, since both names contain "key" and would be masked
  // below.
  if (key == "Key" || key == "Keys") return false;  // lockdown's name of the value asked for
  static const std::array<const char*, 17> words = {
      "key", "secret", "ticket", "signature", "certificate", "escrow",   "psk",   "proof",  "salt",
      "irk", "hostid", "buid",   "sessionid", "nonce",       "password", "token", "authtag"};
  std::string k = ascii_lower(key);
  // Whole names: RemotePairing's TLV payload, the pair record that usbmux and lockdown carry, and a
  // seed. The names around them (PairRecordID, the phone's identifier) are shown.
  for (const char* whole : {"data", "pairrecord", "pairrecorddata", "seed"})
    if (k == whole) return true;
  // Found anywhere in the name, so "HostPrivateKey" matches "key". A harmless name such as
  // "keyboard" is masked too.
  for (const char* w : words)
    if (k.find(w) != std::string::npos) return true;
  return false;
}

std::string masked(std::size_t size) { return "<masked, " + std::to_string(size) + " bytes>"; }

// The bytes 0x0a 0xff give "<0aff>", while nine bytes give just "<9 bytes>".
std::string data_text(const unsigned char* data, std::size_t n) {
  if (n > SHOWN_DATA) return "<" + std::to_string(n) + " bytes>";
  static const char* hex = "0123456789abcdef";
  std::string out = "<";
  for (std::size_t i = 0; i < n; ++i) {
    out += hex[data[i] >> 4];
    out += hex[data[i] & 15];
  }
  return out + ">";
}

std::string masked_json(const nlohmann::json& value) {
  // Invalid UTF-8 is replaced, because dump would throw on it by default and tracing would break
  // the exchange.
  return masked_copy(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zelvor::ios::io
