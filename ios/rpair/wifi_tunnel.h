#pragma once
// The Wi-Fi tunnel of an iPhone on iOS 17.4 and later, through its RemotePairing port and a stored
// record: TCP, handshake, pair-verify, an encrypted createListener, TCP to that listener with TLS 1.2
// PSK (the session secret as key), the CDTunnel handshake, the userspace stack, then service discovery.
//
// A handle is opened once. Closing it cancels an opening under way (every wait of the opening ends at
// once) or tears the open tunnel down; it may be called any number of times, from any thread, also
// after a failed opening. Handles are independent: several may open at the same time. A handle whose
// opening runs on another thread must outlive that call (share it with the thread).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ios/io/io.h"
#include "ios/rpair/remote_record.h"
#include "ios/rsd/rsd_tunnel.h"

namespace zelvor::ios::rpair {

struct WifiTunnelOptions {
  RemotePairRecordStore store = RemotePairRecordStore::defaults();
  std::string host_name;  // this PC's name for the phone; the system's when empty
  // Called on the tunnel's pump thread when the phone ends an open tunnel.
  std::function<void(const std::string&)> on_down;
};

class RemotePairingTunnel {
 public:
  // `udid` names the stored record; `host` is a numeric address (IPv6 link-local with "%scope").
  // Nothing is sent yet.
  RemotePairingTunnel(std::string udid, std::string host, std::uint16_t port, WifiTunnelOptions options = {});
  ~RemotePairingTunnel();
  RemotePairingTunnel(const RemotePairingTunnel&) = delete;
  RemotePairingTunnel& operator=(const RemotePairingTunnel&) = delete;

  // Opens within `limit` and returns the connected discovery handle, which lives until close. Fails with
  // NotPairedError (no record), PairingError (the phone refused the record or did not prove itself),
  // TimeoutError, ConnectionFailedError, CancelledError (closed meanwhile), or RuntimeError when the
  // handle was opened or closed before.
  RsdTunnel& open(std::chrono::milliseconds limit);
  // Cancels an opening and waits at most `limit` for it to end (it releases what it made by itself when
  // it ends later), or closes the open tunnel, giving it `limit` to end cleanly before cutting it.
  void close(std::chrono::milliseconds limit = std::chrono::seconds(3));

  bool is_open() const;
  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }

 private:
  enum class State { IDLE, OPENING, OPEN, ENDED };
  std::unique_ptr<RsdTunnel> open_now(std::chrono::milliseconds limit);

  std::string udid_, host_;
  std::uint16_t port_;
  WifiTunnelOptions options_;
  io::CancelPtr cancel_ = std::make_shared<io::Cancel>();
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::IDLE;
  bool close_requested_ = false;
  std::unique_ptr<RsdTunnel> rsd_;
};

}  // namespace zelvor::ios::rpair
