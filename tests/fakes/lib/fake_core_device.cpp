#include "tests/fakes/lib/fake_core_device.h"

#include <vector>

#include "ios/io/socket.h"

namespace zelvor::fakes {

namespace io = ios::io;

void serve_core_device_proxy(io::StreamPtr tls, FakePhoneProcess& phone) {
  // The phone's network process, as a stream so that writes to it wait when its side is full.
  io::FdStream net(phone.connect());
  // One thread for both directions: a TLS connection must not be read and written at once. Reads take
  // more than a TLS record, so nothing waits decrypted inside OpenSSL while we wait on the sockets.
  std::vector<std::uint8_t> buf(65536);
  const auto limit = std::chrono::seconds(20);
  try {
    for (;;) {
      io::SocketWait w[2] = {{tls->native_fd(), io::CAN_READ, 0}, {net.native_fd(), io::CAN_READ, 0}};
      if (io::wait_sockets(w, 2, 30000) <= 0) break;  // 30 s of silence: the test is over
      if (w[0].ready) {
        std::size_t n = tls->read_some(buf.data(), buf.size(), io::after(limit));
        if (n == 0) break;
        net.write_all(buf.data(), n, io::after(limit));
      }
      if (w[1].ready) {
        std::size_t n = net.read_some(buf.data(), buf.size(), io::after(limit));
        if (n == 0) break;
        tls->write_all(buf.data(), n, io::after(limit));
      }
    }
  } catch (...) {
  }
  net.close();
  tls->close();
}

}  // namespace zelvor::fakes
