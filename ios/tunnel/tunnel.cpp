/*
 * Runs the two sides of the tunnel handshake over a byte stream and hands the result to the
 * userspace stack. Opening writes the request, waits for one frame, then gives the parsed
 * parameters, the stream and the bytes read past the frame to a new Netstack. Those surplus bytes
 * already belong to the packet stream, so they must travel with it.
 */
#include "ios/tunnel/tunnel.h"

#include <algorithm>

#include "ios/io/socket.h"
#include "platform/error.h"

namespace zelvor::ios {
namespace {

using Clock = std::chrono::steady_clock;

// Reads one CDTunnel frame within the limit.
nlohmann::json read_frame(TunnelIo& io, CdTunnelReader& reader, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  std::uint8_t buf[4096];
  for (;;) {
    // The reader is asked first, so a frame completed by the last feed returns without waiting on
    // the socket again.
    if (auto j = reader.next()) return *j;
    // Bytes buffered above the descriptor do not make it readable, so waiting here could stall
    // with data at hand.
    if (!io.pending()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) throw timeout_error();
      io::SocketWait w{io.poll_fd(), io::CAN_READ, 0};
      // Nothing yet: the deadline is checked at the top.
      if (io::wait_sockets(&w, 1, static_cast<int>(std::min<long long>(left, 60'000))) == 0) continue;
    }
    // This may read past the frame; the surplus stays in the reader until take_rest.
    std::size_t n = io.read_some(buf, sizeof buf);
    if (n == 0) throw Error(Kind::ConnectionFailedError, "The phone closed the tunnel during its handshake.");
    reader.feed(buf, n);
  }
}

}  // namespace

std::unique_ptr<Tunnel> Tunnel::open(std::unique_ptr<TunnelIo> io, std::chrono::milliseconds limit,
                                     std::function<void(const std::string&)> on_down) {
  Bytes request = cdtunnel_request();
  io->write_all(request.data(), request.size());
  CdTunnelReader reader;
  nlohmann::json reply = read_frame(*io, reader, limit);
  return start(std::move(io), reply, reader.take_rest(), std::move(on_down));
}

std::unique_ptr<Tunnel> Tunnel::start(std::unique_ptr<TunnelIo> io, const nlohmann::json& reply, Bytes rest,
                                      std::function<void(const std::string&)> on_down) {
  // The constructor is private, so make_unique cannot be used.
  std::unique_ptr<Tunnel> t(new Tunnel());
  t->params_ = cdtunnel_parse_reply(reply);
  NetstackOptions options;
  options.local_address = t->params_.client_address;
  options.mtu = t->params_.mtu;
  options.on_down = std::move(on_down);
  t->netstack_ = std::make_unique<Netstack>(std::move(io), std::move(options), std::move(rest));
  return t;
}

Bytes cdtunnel_read_request(TunnelIo& io, std::chrono::milliseconds limit) {
  CdTunnelReader reader;
  nlohmann::json request = read_frame(io, reader, limit);
  // The object check comes first because value() throws on any other JSON type.
  if (!request.is_object() || request.value("type", std::string{}) != "clientHandshakeRequest")
    throw value_error("The tunnel handshake request has the wrong type.");
  return reader.take_rest();
}

}  // namespace zelvor::ios
