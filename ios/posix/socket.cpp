/*
 * Puts POSIX sockets behind a small common interface: creation, waiting, options, transfer and
 * error mapping, plus a pipe that turns a wake-up into readability. The transfer and creation
 * calls return the raw result and leave errno set. A caller that wants the mapped failure must
 * therefore ask for it right after the failing call, before another one overwrites errno.
 */
#include "ios/io/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "ios/io/io.h"

namespace zelvor::ios::io {

// Returns how many items are ready. Zero stands for a timeout or an interrupting signal alike,
// with every ready field cleared.
int wait_sockets(SocketWait* items, std::size_t n, int timeout_ms) {
  std::vector<pollfd> fds(n);
  for (std::size_t i = 0; i < n; ++i) {
    short ev = 0;
    if (items[i].events & CAN_READ) ev |= POLLIN;
    if (items[i].events & CAN_WRITE) ev |= POLLOUT;
    fds[i] = {items[i].socket, ev, 0};  // negative descriptors are skipped by poll
    items[i].ready = 0;
  }
  int r = ::poll(fds.data(), n, timeout_ms);
  if (r < 0) {
    if (errno == EINTR) return 0;
    throw connection_failed(std::string("poll failed: ") + std::strerror(errno));
  }
  int count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    short re = fds[i].revents;
    // An error or hang-up reports everything the item asked for, so that the caller tries the
    // operation and meets the real error. An item waiting only for CAN_READ gets CAN_READ, and one
    // that asked for nothing stays at 0.
    if (re & (POLLERR | POLLHUP | POLLNVAL)) items[i].ready = items[i].events;
    if (re & POLLIN) items[i].ready |= items[i].events & CAN_READ;
    if (re & POLLOUT) items[i].ready |= items[i].events & CAN_WRITE;
    if (items[i].ready) ++count;
  }
  return count;
}

// POSIX sockets need no process-wide start-up.
void start_sockets() {}

int open_socket(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

// The accepted socket starts in blocking mode, whatever the listener's mode; use set_nonblocking
// where that matters.
int accept_socket(int listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

void set_nonblocking(int socket) {
  int flags = ::fcntl(socket, F_GETFL, 0);
  ::fcntl(socket, F_SETFL, flags | O_NONBLOCK);
}

// The first probe goes out after idle_s of silence, and the link fails after the given number of
// unanswered probes. With idle 10, interval 5 and 3 probes, that is 10 + 5 * 3 = 25 seconds, or a
// limit_ms of 25000.
void set_keepalive(int socket, const Keepalive& k) noexcept {
  int one = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
#ifdef TCP_KEEPIDLE
  ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &k.idle_s, sizeof k.idle_s);
#elif defined(TCP_KEEPALIVE)
  ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPALIVE, &k.idle_s, sizeof k.idle_s);
#endif
#ifdef TCP_KEEPINTVL
  ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &k.interval_s, sizeof k.interval_s);
#endif
#ifdef TCP_KEEPCNT
  ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &k.probes, sizeof k.probes);
#endif
#ifdef TCP_USER_TIMEOUT
  // Data the phone no longer acknowledges fails the link in the same time as silence does.
  unsigned int limit_ms = static_cast<unsigned int>(k.idle_s + k.interval_s * k.probes) * 1000u;
  ::setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &limit_ms, sizeof limit_ms);
#endif
}

void close_socket(int socket) noexcept {
  if (socket >= 0) ::close(socket);
}

// Closes only the sending half: the peer sees the end of the stream while its remaining data can
// still be received.
void shutdown_sending(int socket) noexcept { ::shutdown(socket, SHUT_WR); }

std::ptrdiff_t socket_recv(int socket, void* buffer, std::size_t n) { return ::recv(socket, buffer, n, 0); }

std::ptrdiff_t socket_send(int socket, const void* data, std::size_t n) {
  return ::send(socket, data, n, MSG_NOSIGNAL);
}

SocketFailure socket_failure() { return socket_failure(errno); }

// Again calls for a wait before retrying, which includes a connect still in progress; Interrupted
// can be retried at once. Codes not listed here count as Failed.
SocketFailure socket_failure(int code) {
  SocketStatus s = SocketStatus::Failed;
  if (code == EAGAIN || code == EWOULDBLOCK || code == EINPROGRESS)
    s = SocketStatus::Again;
  else if (code == EINTR)
    s = SocketStatus::Interrupted;
  else if (code == ECONNRESET || code == EPIPE || code == ECONNABORTED)
    s = SocketStatus::Reset;
  return {s, std::strerror(code)};
}

// Both ends are in blocking mode, and the caller has to close them.
std::pair<int, int> socket_pair() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    throw runtime_error(std::string("Cannot create a socket pair: ") + std::strerror(errno));
  return {sv[0], sv[1]};
}

Waker::Waker() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw runtime_error("Cannot create a pipe.");
  read_ = fds[0];
  write_ = fds[1];
}

Waker::~Waker() {
  ::close(read_);
  ::close(write_);
}

void Waker::wake() noexcept {
  char c = 1;
  (void)!::write(write_, &c, 1);  // a full pipe is already readable
}

// Empties the pipe so that it can signal again; many wakes collapse into one. The loop ends only
// because the read end is non-blocking: after 70 wakes it reads 64 bytes, then 6, then fails with
// EAGAIN.
void Waker::drain() noexcept {
  char buf[64];
  while (::read(read_, buf, sizeof buf) > 0) {
  }
}

}  // namespace zelvor::ios::io
