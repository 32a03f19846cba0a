#pragma once
// Our client of Apple's mobile-device service (usbmuxd on Linux, Apple Mobile Device Service on Windows):
// device list with connection type, events, connections to a device port, the host's BUID and pair
// records. It speaks the service's plist protocol itself, one code path on every platform. Each call
// opens its own connection to the service, found through USBMUXD_SOCKET_ADDRESS when set (which is how
// tests reach a fake), else /var/run/usbmuxd (POSIX) or 127.0.0.1:27015 (Windows).
// Calls block; every wait on the service is bounded.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ios/io/io.h"
#include "ios/plist/plist.h"

namespace zelvor::ios::usbmux {

// Where the service listens. USBMUXD_SOCKET_ADDRESS takes libusbmuxd's forms, "UNIX:/path" and
// "host:port" ("[v6]:port" too), and a bare socket path as go-ios writes it.
struct ServiceAddress {
  std::string unix_path;  // set for a UNIX socket
  std::string host;       // else TCP
  std::uint16_t port = 0;
  bool operator==(const ServiceAddress&) const = default;
};
// `setting`: the variable's value (nullptr or empty: the platform's default).
ServiceAddress service_address(const char* setting);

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
// A raw connection to a port of the device (the service connection itself, handed over after Connect);
// ConnectionFailedError when refused.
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

// Delivers events on a thread of its own until destroyed (never destroy it from the callback). The
// phones present come first as Added. When the service goes away, every known phone is reported
// Removed and the subscription reconnects about once a second. The callback must not throw (it is
// guarded).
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
