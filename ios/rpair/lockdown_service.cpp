/*
 * Runs the pairing exchange over a stream that lockdown opens for it. Creation starts the service
 * and builds the pairing on the resulting stream, connecting drives the exchange, and closing
 * shuts the stream.
 */
#include "ios/rpair/lockdown_service.h"

#include "ios/lockdown/lockdown.h"

namespace zelvor::ios::rpair {

std::unique_ptr<RemotePairingLockdownService> RemotePairingLockdownService::create(
    lockdown::LockdownClient& lockdown, RemotePairingOptions options) {
  std::unique_ptr<RemotePairingLockdownService> s(new RemotePairingLockdownService());
  s->stream_ = lockdown.start_service(REMOTE_PAIRING_LOCKDOWN_SERVICE);
  // Has to follow start_service, since the pairing is given a reference to that stream.
  s->pairing_ = std::make_unique<RemotePairing>(*s->stream_, lockdown.udid(), std::move(options));
  return s;
}

RemotePairingLockdownService::~RemotePairingLockdownService() { close(); }

void RemotePairingLockdownService::connect(bool autopair) {
  try {
    pairing_->connect(autopair);
  } catch (const Error& e) {
    // After a new pairing the phone hangs up: so do we.
    if (e.kind() == Kind::RemotePairingCompletedError) close();
    // Rethrown in either case, so a completed pairing also reaches the caller as an exception.
    throw;
  }
}

void RemotePairingLockdownService::close() noexcept {
  // The stream is closed but not destroyed, because the pairing was built on it. It is null if
  // start_service threw during creation.
  if (stream_) stream_->close();
}

}  // namespace zelvor::ios::rpair
