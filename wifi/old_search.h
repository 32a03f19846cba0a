#pragma once
// The Wi-Fi search for iPhones on iOS 16 and older: the last address that worked, every address announced
// on the Wi-Fi sync service, then the PC's private networks scanned for the lockdown port; each address is
// offered this phone's pairing, and the first lockdown that opens is the phone.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ios/lockdown/lockdown.h"
#include "wifi/network_scan.h"

namespace zelvor::wifi {

using ios::lockdown::LOCKDOWN_PORT;

// The worker's event callback: emit("status", sentence).
using Emit = std::function<void(const std::string& event, const std::string& message)>;

// What the search stands on; the defaults are the real ones (see surroundings.h for tests).
struct FindParts {
  std::function<std::optional<std::string>(const std::string& key)> remembered;
  std::function<void(const std::string& key, const std::string& host)> remember;
  std::function<void(const std::string& key)> forget;
  std::function<std::vector<std::string>(std::chrono::milliseconds seconds, const ios::io::CancelPtr&)>
      mobdev2_hosts;
  std::function<LanAddresses()> lan_addresses;
  std::function<std::vector<std::string>(const std::vector<std::string>&, std::uint16_t port,
                                         const ios::io::CancelPtr&)>
      open_hosts;
  // Opens the paired lockdown client of `udid` at `host` before `deadline`.
  std::function<std::unique_ptr<ios::lockdown::LockdownClient>(
      const std::string& host, const std::string& udid, ios::io::Deadline deadline,
      const ios::io::CancelPtr& cancel)>
      open;
  std::chrono::milliseconds listen{8000};       // Bonjour listening
  std::chrono::milliseconds saved_limit{5000};  // opening the remembered address
  std::chrono::milliseconds limit{8000};        // opening any other address
  std::size_t parallel = 6;
};

FindParts default_find_parts(ios::lockdown::Options lockdown_options = {});

// The cache key of this search: the identifier followed by ":sync".
std::string _key(const std::string& udid);

// Finds the phone and returns its open, paired lockdown client, remembering the address that worked.
// RuntimeError with a sentence of what each step found when nothing works; CancelledError when `cancel`
// fires. Failures of the network scan's two operations go on as they are.
std::unique_ptr<ios::lockdown::LockdownClient> find(const std::string& udid, const Emit& emit,
                                                    const FindParts& parts = default_find_parts(),
                                                    const ios::io::CancelPtr& cancel = nullptr);

}  // namespace zelvor::wifi
