/*
 * Adapts a lockdown service stream to the reads and writes a tunnel needs, and opens the tunnel
 * over it.
 */
#include "ios/tunnel/core_device.h"

#include "ios/lockdown/lockdown.h"

namespace zelvor::ios {

StreamTunnelIo::StreamTunnelIo(io::StreamPtr stream, std::chrono::milliseconds io_limit)
    : stream_(std::move(stream)), io_limit_(io_limit) {}

StreamTunnelIo::~StreamTunnelIo() { stream_->close(); }

std::size_t StreamTunnelIo::read_some(std::uint8_t* buf, std::size_t size) {
  // The time limit starts afresh with each call, so it bounds one read, not the tunnel's life.
  return stream_->read_some(buf, size, io::after(io_limit_));
}

void StreamTunnelIo::write_all(const std::uint8_t* data, std::size_t size) {
  stream_->write_all(data, size, io::after(io_limit_));
}

std::unique_ptr<Tunnel> open_core_device_tunnel(lockdown::LockdownClient& lockdown,
                                                std::chrono::milliseconds limit,
                                                std::function<void(const std::string&)> on_down) {
  io::StreamPtr stream = lockdown.start_service(CORE_DEVICE_PROXY);
  // The caller's limit goes to the opening only; the stream's later reads and writes keep the
  // default of 30 seconds.
  return Tunnel::open(std::make_unique<StreamTunnelIo>(std::move(stream)), limit, std::move(on_down));
}

}  // namespace zelvor::ios
