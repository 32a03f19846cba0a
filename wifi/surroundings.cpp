/*
 * Chooses between this machine and a test description of it, and hands the choice out as function
 * objects. The first `surroundings()` call fixes the mode for the whole process, and `may_connect`
 * consults that same object. The adapter table is not kept: each call of `adapters` asks the
 * system or reads the file again.
 */
#include "wifi/surroundings.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ios/discovery/discovery.h"
#include "platform/environment.h"
#include "platform/error.h"
#include "platform/ip_text.h"

namespace zelvor::wifi {

namespace {

Surroundings make() {
  Surroundings s;
  s.listen_time = [](std::chrono::milliseconds normal) {
    auto test = platform::environment_variable("ZELVOR_TEST_WIFI_LISTEN");
    if (!test || test->empty()) return normal;
    char* end = nullptr;
    double seconds = std::strtod(test->c_str(), &end);
    // The whole text must be one number above 0 and at most 60: "2.5" gives 2500 ms, while "2.5s",
    // "0", "nan" and "61" leave `normal`. The negated comparison is what catches not-a-number.
    if (!end || *end != '\0' || !(seconds > 0) || seconds > 60) return normal;
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  };
  s.interface_index = [](const std::string& name) { return platform::interface_index(name); };
  s.bonjour = [] { return ios::discovery::open_transport(); };
  auto test = platform::environment_variable("ZELVOR_TEST_NETWORK");
  if (!test) {
    s.adapters = [] { return platform::adapters(); };
    return s;
  }
  s.loopback_only = true;
  std::string path = *test;
  // `path` is captured by value because this function outlives `make()`.
  s.adapters = [path] {
    if (path.empty()) return std::vector<platform::Adapter>{};
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error(Kind::OSError, "Cannot read the adapter table " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return adapters_from_json(text.str());
  };
  return s;
}

}  // namespace

const Surroundings& surroundings() {
  static const Surroundings s = make();
  return s;
}

std::vector<platform::Adapter> adapters_from_json(const std::string& text) {
  // Parsing without exceptions turns malformed text into a discarded value, which is no array and
  // so ends in the same ValueError.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_array()) throw value_error("An adapter table is a JSON list.");
  std::vector<platform::Adapter> out;
  for (const auto& a : j) {
    if (!a.is_object()) throw value_error("An adapter is a JSON object.");
    platform::Adapter adapter;
    adapter.name = a.value("name", "");
    adapter.nice_name = a.value("nice_name", adapter.name);
    adapter.description = a.value("description", "");
    adapter.index = a.value("index", 0u);
    for (const auto& ip : a.value("ips", nlohmann::json::array())) {
      platform::AdapterAddress address;
      address.ip = ip.value("ip", "");
      address.network_prefix = ip.value("network_prefix", 0);
      address.ipv6 = address.ip.find(':') != std::string::npos;
      adapter.ips.push_back(address);
    }
    out.push_back(std::move(adapter));
  }
  return out;
}

bool may_connect(const std::string& address) {
  if (!surroundings().loopback_only) return true;
  if (auto v4 = platform::parse_ipv4(address)) return (*v4 >> 24) == 127;
  return address == "::1";
}

}  // namespace zelvor::wifi
