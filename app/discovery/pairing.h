#pragma once
// Wi-Fi pairing and Developer Mode for iPhones on the cable: the last step of setting a paired phone up
// for Wi-Fi (shared with the trust watcher), the page's Set up Wi-Fi (iPhone) and Show Developer Mode.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ios/lockdown/lockdown.h"
#include "ios/rpair/remote_record.h"
#include "ios/usbmux/usbmux.h"

namespace zelvor::discovery {

inline constexpr const char* PLUG_IN_IPHONE = "Plug in an iPhone first.";
inline constexpr const char* DEVMODE_WHERE =
    "On the phone: Settings > Privacy & Security > Developer Mode > On, then restart.";
inline constexpr const char* DEVMODE_NO_PHONE = "Plug in an iPhone with iOS 16 or later first.";

// name + ": Wi-Fi ready. You can unplug."
std::string wifi_ready(const std::string& name);
// name + ": Wi-Fi setup failed (" + kind + "). Unlock it and try again."
std::string wifi_setup_failed(const std::string& name, const std::string& kind);

// The phone's iOS 17 remote-pairing service, reached through an open lockdown connection.
class RemotePairingService {
 public:
  virtual ~RemotePairingService() = default;
  // Pairs the Wi-Fi tunnel with the phone (or confirms the pairing) and stores the record. A new pairing
  // ends with RemotePairingCompletedError, which means done.
  virtual void connect(bool autopair) = 0;
  virtual void close() noexcept = 0;
};
// Starts the service over `lockdown`; no exchange with the phone may go past `until`.
using RemotePairingFactory = std::function<std::unique_ptr<RemotePairingService>(
    ios::lockdown::LockdownClient& lockdown, ios::io::Deadline until)>;

// The iPhone library's own service ("com.apple.dt.remotepairingdeviced.lockdown"), keeping its records in
// `store`.
RemotePairingFactory library_remote_pairing(
    ios::rpair::RemotePairRecordStore store = ios::rpair::RemotePairRecordStore::defaults());

struct PairingOptions {
  ios::lockdown::Options lockdown;  // pair records and label; automatic pairing stays on
  std::function<std::vector<ios::usbmux::Device>()> list_devices = [] { return ios::usbmux::list_devices(); };
  RemotePairingFactory remote_pairing = library_remote_pairing();
  std::chrono::milliseconds connect_limit{30'000};  // pair_wifi: opening one phone's connection
  std::chrono::milliseconds tunnel_limit{60'000};   // the iOS 17 Wi-Fi tunnel pairing
};

// The major version: the whole number before the first "." (ValueError when there is none).
int major_version(const std::string& product_version);

// On a paired connection: turns on the phone's Wi-Fi connections and, on iOS 17 and later, pairs the
// Wi-Fi tunnel. Gives wifi_ready(name); every failure passes to the caller. The connection stays open.
std::string finish_ios_pairing(ios::lockdown::LockdownClient& lockdown, const std::string& name,
                               const PairingOptions& options);

// One message per iPhone on USB (each phone's failure inside its message), or PLUG_IN_IPHONE. Fails only
// when the device list cannot be had.
std::vector<std::string> pair_wifi(const PairingOptions& options);

// Shows the Developer Mode switch on every iPhone on USB with iOS 16 or later. DEVMODE_WHERE when at least
// one was asked, else DEVMODE_NO_PHONE; any failure ends the whole operation.
std::string reveal_developer_mode(const PairingOptions& options);

}  // namespace zelvor::discovery
