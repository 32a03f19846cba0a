#pragma once
// The USB way into the tunnel (iOS 17.4+): CoreDeviceProxy started through lockdown, behind TLS.
#include <chrono>
#include <memory>

#include "ios/io/io.h"
#include "ios/tunnel/tunnel.h"

namespace zelvor::ios {

namespace lockdown {
class LockdownClient;
}

constexpr const char* CORE_DEVICE_PROXY = "com.apple.internal.devicecompute.CoreDeviceProxy";

// TunnelIo over a TLS (or plain) stream, for the single pump thread. Reads use a buffer larger than a
// TLS record, so that nothing stays decrypted inside OpenSSL after a read and polling the socket is
// enough to know when the next read can progress.
class StreamTunnelIo : public TunnelIo {
 public:
  explicit StreamTunnelIo(io::StreamPtr stream,
                          std::chrono::milliseconds io_limit = std::chrono::seconds(30));
  ~StreamTunnelIo() override;
  int poll_fd() const override { return stream_->native_fd(); }
  std::size_t read_some(std::uint8_t* buf, std::size_t size) override;
  void write_all(const std::uint8_t* data, std::size_t size) override;

 private:
  io::StreamPtr stream_;
  std::chrono::milliseconds io_limit_;
};

// Starts CoreDeviceProxy on the phone and opens the tunnel over it. InvalidService-type failures mean
// an iPhone older than 17.4.
std::unique_ptr<Tunnel> open_core_device_tunnel(lockdown::LockdownClient& lockdown,
                                                std::chrono::milliseconds limit,
                                                std::function<void(const std::string&)> on_down = {});

}  // namespace zelvor::ios
