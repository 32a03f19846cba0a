// Answers of the mobile-device service: a listener on loopback reads each request and answers with the fuzz
// input, for the device list, the BUID, a pair record and a connection request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ios/usbmux/usbmux.h"
#include "platform/error.h"

using namespace zelvor;
using namespace zelvor::ios;

namespace {

// Shared between the fuzzing thread, which replaces answer before each run, and the detached
// server thread, which copies it for each reply. Hold answer_mutex for either.
std::mutex answer_mutex;
std::vector<std::uint8_t> answer;

// read() on a socket may return fewer bytes than asked, so this loops until n bytes are in. End of
// stream or an error gives false, and n == 0 succeeds without reading.
bool read_exact(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// One request (16-byte header with its length, then the body), then the answer, then the end.
void serve(int listener) {
  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::uint8_t head[16];
    if (read_exact(fd, head, sizeof head)) {
      std::uint32_t length =
          head[0] | head[1] << 8 | head[2] << 16 | static_cast<std::uint32_t>(head[3]) << 24;
      // The length counts the 16-byte header: 20 leaves 4 body bytes. A length of 16 or less, or
      // of 1 MiB and more, is taken as no body, which bounds the allocation.
      std::vector<std::uint8_t> body(length > 16 && length < (1u << 20) ? length - 16 : 0);
      if (read_exact(fd, body.data(), body.size())) {
        std::vector<std::uint8_t> out;
        {
          // Copies under the lock and sends after it, so a slow client does not hold up the next
          // assignment.
          std::lock_guard lock(answer_mutex);
          out = answer;
        }
        std::size_t at = 0;
        while (at < out.size()) {
          ssize_t put = ::send(fd, out.data() + at, out.size() - at, MSG_NOSIGNAL);
          if (put <= 0) break;
          at += static_cast<std::size_t>(put);
        }
      }
    }
    ::shutdown(fd, SHUT_WR);
    // Reads until the client closes. Closing with unread bytes pending could reset the connection
    // and lose the answer on its way.
    std::uint8_t drain[4096];
    while (::read(fd, drain, sizeof drain) > 0) {
    }
    ::close(fd);
  }
}

int start_listener() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port was left at 0, so the system picks a free one and getsockname() tells which. The
  // address must be in the environment before the first usbmux call.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    std::abort();
  std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  ::setenv("USBMUXD_SOCKET_ADDRESS", address.c_str(), 1);
  std::thread(serve, fd).detach();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static int listener = start_listener();
  (void)listener;
  {
    // The lock ends with this block: the server needs it to answer the calls below.
    std::lock_guard lock(answer_mutex);
    answer.assign(data, data + size);
  }
  try {
    for (auto& d : usbmux::list_devices()) (void)d.serial.size();
  } catch (const Error&) {
  }
  try {
    (void)usbmux::read_buid();
  } catch (const Error&) {
  }
  try {
    (void)usbmux::read_pair_record("00008030-001A");
  } catch (const Error&) {
  }
  try {
    usbmux::Device device;
    device.device_id = 1;
    if (auto s = usbmux::connect(device, 62078)) s->close();
  } catch (const Error&) {
  }
  return 0;
}
