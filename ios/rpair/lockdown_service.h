#pragma once
// The phone's RemotePairing service reached through a USB lockdown connection: pairs this PC for the
// Wi-Fi tunnel without a prompt (the cable is already trusted) and stores the record. It cannot make
// tunnels itself.
#include <memory>

#include "ios/rpair/rppairing.h"

namespace zelvor::ios {
namespace lockdown {
class LockdownClient;
}
}  // namespace zelvor::ios

namespace zelvor::ios::rpair {

inline constexpr const char* REMOTE_PAIRING_LOCKDOWN_SERVICE = "com.apple.dt.remotepairingdeviced.lockdown";

class RemotePairingLockdownService {
 public:
  // Starts the service on the phone (InvalidService-type failures before iOS 17).
  static std::unique_ptr<RemotePairingLockdownService> create(lockdown::LockdownClient& lockdown,
                                                              RemotePairingOptions options = {});
  ~RemotePairingLockdownService();

  // Handshake and pair-verify with the stored record; when the phone does not accept it and `autopair`
  // is set, pair-setup stores a new record, the phone closes the channel and this fails with
  // RemotePairingCompletedError, which means done.
  void connect(bool autopair = true);
  // Ends the service's connection. Safe to call twice.
  void close() noexcept;

  RemotePairing& protocol() { return *pairing_; }

 private:
  RemotePairingLockdownService() = default;
  io::StreamPtr stream_;
  std::unique_ptr<RemotePairing> pairing_;
};

}  // namespace zelvor::ios::rpair
