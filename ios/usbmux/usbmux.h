#pragma once
// Apple's mobile-device service (usbmuxd) through libusbmuxd: device list with connection type, events,
// connections to a device port, the host's BUID and pair records. libusbmuxd reads
// USBMUXD_SOCKET_ADDRESS ("UNIX:/path" or "host:port") on every call, which is how tests reach a fake.
// Calls block; libusbmuxd's own waits are bounded (it gives up after a few seconds).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ios/io/io.h"
#include "ios/plist/plist.h"

namespace zelvor::ios::usbmux {

inline constexpr const char* USB = "USB";
inline constexpr const char* NETWORK = "Network";

struct Device {
  std::uint32_t device_id = 0;
  std::string serial;           // the UDID
  std::string connection_type;  // "USB" or "Network"
  std::uint32_t product_id = 0;
  bool operator==(const Device&) const = default;
};

// ConnectionFailedError when the service cannot be reached.
std::vector<Device> list_devices();
// The device with this serial ("" for any) and connection type ("" for any; USB preferred then).
std::optional<Device> find_device(const std::string& serial, const std::string& connection_type = "");
// A raw connection to a port of the device; ConnectionFailedError when refused.
io::StreamPtr connect(const Device& device, std::uint16_t port, io::CancelPtr cancel = nullptr);

std::string read_buid();
// The record usbmuxd keeps for this UDID, or none.
std::optional<plist::Plist> read_pair_record(const std::string& udid);
void save_pair_record(const std::string& udid, std::uint32_t device_id, const plist::Plist& record);
void delete_pair_record(const std::string& udid);

enum class EventKind { Added, Removed, Paired };
struct Event {
  EventKind kind;
  Device device;  // on Removed and Paired only device_id is sure to be set
};

// Delivers events on libusbmuxd's thread until destroyed. The callback must not throw (it is guarded).
class Subscription {
 public:
  explicit Subscription(std::function<void(const Event&)> callback);
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace zelvor::ios::usbmux
