#pragma once
// What the Wi-Fi search sees of this PC and its network: the adapter table, interface names to indexes,
// and the Bonjour transport. The real program's come from the system. ZELVOR_TEST_NETWORK (tests only)
// replaces the adapter table with a JSON file of the same shape (empty: no adapter) and switches the
// search to loopback only: then only 127.0.0.0/8 counts as a network to scan and no connection is ever
// made to any other address, so a test cannot reach this PC's own network whatever it does.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "ios/discovery/transport.h"
#include "platform/adapters.h"

namespace zelvor::wifi {

struct Surroundings {
  std::function<std::vector<platform::Adapter>()> adapters;
  std::function<unsigned(const std::string&)> interface_index;
  std::function<ios::discovery::TransportPtr()> bonjour;
  bool loopback_only = false;
  // How long Bonjour listens when a search would listen `normal`: ZELVOR_TEST_WIFI_LISTEN (seconds, tests
  // only) shortens every listening of this process.
  std::function<std::chrono::milliseconds(std::chrono::milliseconds normal)> listen_time;
};

// This process's surroundings, decided once.
const Surroundings& surroundings();

// The adapter table of a JSON text: [{"name", "nice_name", "description", "index", "ips": [{"ip",
// "network_prefix"}]}].
// ValueError when it is not such a list.
std::vector<platform::Adapter> adapters_from_json(const std::string& text);

// Whether the search may connect to `address` here: always, unless the surroundings are loopback only,
// where only 127.0.0.0/8 and ::1 may be reached.
bool may_connect(const std::string& address);

}  // namespace zelvor::wifi
