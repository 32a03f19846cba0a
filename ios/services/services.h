#pragma once
// Developer services reached through a lockdown session: simulated location (iOS 16 and older), the
// Developer Mode switch (AMFI) and power assertions.
#include <chrono>
#include <string>

#include "ios/lockdown/lockdown.h"

namespace zelvor::ios::services {

// com.apple.dt.simulatelocation: exists once the developer disk image is mounted. The phone keeps the
// simulated position after the connection closes, until clear() or a restart. Each command uses a fresh
// service connection.
class DtSimulateLocation {
 public:
  static constexpr const char* SERVICE_NAME = "com.apple.dt.simulatelocation";
  explicit DtSimulateLocation(lockdown::LockdownClient& lockdown) : lockdown_(lockdown) {}
  // Degrees; ValueError outside [-90, 90] x [-180, 180] or not finite.
  void set(double latitude, double longitude);
  void clear();

  // The bytes of one command: big-endian u32 words and ASCII decimal coordinates.
  static io::Bytes set_command(double latitude, double longitude);
  static io::Bytes clear_command();
  // Shortest text that reads back as the same double, never in exponent form ("48.8566", "-0.00001").
  static std::string coordinate_text(double value);

 private:
  void send(const io::Bytes& command);
  lockdown::LockdownClient& lockdown_;
};

// com.apple.amfi.lockdown.
class Amfi {
 public:
  static constexpr const char* SERVICE_NAME = "com.apple.amfi.lockdown";
  explicit Amfi(lockdown::LockdownClient& lockdown) : lockdown_(lockdown) {}
  // Shows the Developer Mode switch in Settings (action 0).
  void reveal_developer_mode_option_in_ui();
  // Turns Developer Mode on (action 1; the phone restarts) - refused when a passcode is set.
  void enable_developer_mode();

 private:
  void action(std::uint64_t n);
  lockdown::LockdownClient& lockdown_;
};

// com.apple.mobile.assertion_agent: the assertion lasts while the connection is open (or until its
// timeout); create() again to renew.
class PowerAssertion {
 public:
  static constexpr const char* SERVICE_NAME = "com.apple.mobile.assertion_agent";
  explicit PowerAssertion(lockdown::LockdownClient& lockdown) : lockdown_(lockdown) {}
  // `type`: "PreventUserIdleSystemSleep", "PreventSystemSleep" or "AMDPowerAssertionTypeWirelessSync".
  void create(const std::string& type, const std::string& name, std::chrono::seconds timeout,
              const std::string& details = "");
  void release() { stream_.reset(); }
  bool active() const { return stream_ != nullptr; }

 private:
  lockdown::LockdownClient& lockdown_;
  io::StreamPtr stream_;
};

}  // namespace zelvor::ios::services
