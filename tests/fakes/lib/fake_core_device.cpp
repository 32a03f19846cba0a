#include "tests/fakes/lib/fake_core_device.h"

#include <poll.h>
#include <unistd.h>

#include <vector>

namespace zelvor::fakes {

void serve_core_device_proxy(ios::io::StreamPtr tls, FakePhoneProcess& phone) {
  int fd = phone.connect();
  // One thread for both directions: a TLS connection must not be read and written at once. Reads take
  // more than a TLS record, so nothing waits decrypted inside OpenSSL while we poll.
  std::vector<std::uint8_t> buf(65536);
  pollfd fds[2] = {{tls->native_fd(), POLLIN, 0}, {fd, POLLIN, 0}};
  try {
    for (;;) {
      fds[0].revents = fds[1].revents = 0;
      int r = ::poll(fds, 2, 30000);
      if (r <= 0) break;  // 30 s of silence: the test is over
      if (fds[0].revents) {
        std::size_t n = tls->read_some(buf.data(), buf.size(), ios::io::after(std::chrono::seconds(20)));
        if (n == 0) break;
        for (std::size_t done = 0; done < n;) {
          ssize_t w = ::write(fd, buf.data() + done, n - done);
          if (w <= 0) throw std::runtime_error("fake phone network is gone");
          done += static_cast<std::size_t>(w);
        }
      }
      if (fds[1].revents) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        tls->write_all(buf.data(), static_cast<std::size_t>(n), ios::io::after(std::chrono::seconds(20)));
      }
    }
  } catch (...) {
  }
  ::close(fd);
  tls->close();
}

}  // namespace zelvor::fakes
