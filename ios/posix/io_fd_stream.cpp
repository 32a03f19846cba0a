/*
 * Opens TCP and Unix-domain stream connections and moves bytes over them under a deadline and a
 * cancel signal. Descriptors are non-blocking, so a call that cannot proceed falls into one shared
 * poll loop that watches the socket and the cancel pipe together. Both connect functions create a
 * socket and hand it to a common step that finishes the connection and wraps the descriptor in a
 * stream, which then owns it. Cancelling is one-way: once the pipe holds a byte, later waits and
 * transfers that share it throw.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ios/io/io.h"

namespace zelvor::ios::io {

Cancel::Cancel() {
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) throw runtime_error("Cannot create a pipe.");
}
Cancel::~Cancel() {
  ::close(fds_[0]);
  ::close(fds_[1]);
}
void Cancel::cancel() noexcept {
  char c = 1;
  // One byte is enough: nobody reads it, so the read end stays readable.
  if (!cancelled()) (void)!::write(fds_[1], &c, 1);
}
bool Cancel::cancelled() const noexcept {
  // The zero timeout makes this a snapshot that does not block; a failed poll counts as not
  // cancelled.
  pollfd p{fds_[0], POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

namespace {

int poll_timeout(Deadline deadline) {
  if (deadline == NO_DEADLINE) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  // The cast above cuts off fractions, so with 0.4 ms left the wait would be 0 and the caller
  // would spin; the added millisecond prevents that. The cap keeps the value within int, and the
  // caller's loop covers longer deadlines.
  return static_cast<int>(std::min<long long>(left + 1, 60'000));
}

// Waits until fd is ready for `events`; throws on deadline or cancel.
void wait_fd(int fd, short events, Deadline deadline, const CancelPtr& cancel) {
  for (;;) {
    if (cancel && cancel->cancelled()) throw cancelled_error();
    pollfd p[2] = {{fd, events, 0}, {cancel ? cancel->wait_fd() : -1, POLLIN, 0}};
    int r = ::poll(p, cancel ? 2 : 1, poll_timeout(deadline));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw connection_failed(std::string("poll failed: ") + std::strerror(errno));
    }
    // Looked at before the socket, so cancelling wins when both are ready.
    if (cancel && (p[1].revents & POLLIN)) throw cancelled_error();
    // Errors and hang-ups end the wait too; the caller's next socket call reports what happened.
    if (p[0].revents) return;
    // Tested after the poll, so even an expired deadline gets one look at the socket.
    if (deadline != NO_DEADLINE && Clock::now() >= deadline)
      throw connection_timeout("The phone did not answer in time.");
  }
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

StreamPtr finish_connect(int fd, const sockaddr* addr, socklen_t len, Deadline deadline, const CancelPtr& cancel,
                         const std::string& what) {
  set_nonblocking(fd);
  if (::connect(fd, addr, len) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) {
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      throw connection_failed("Cannot connect to " + what + ": " + std::strerror(e));
    }
    // No stream owns the descriptor yet, so a timeout or cancel has to close it here.
    try {
      wait_fd(fd, POLLOUT, deadline, cancel);
    } catch (...) {
      ::close(fd);
      throw;
    }
    // Writable only means that the attempt has ended. SO_ERROR tells how: 0 for connected, or a
    // code such as ECONNREFUSED.
    int err = 0;
    socklen_t l = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l);
    if (err != 0) {
      ::close(fd);
      throw connection_failed("Cannot connect to " + what + ": " + std::strerror(err));
    }
  }
  return std::make_unique<FdStream>(fd, cancel);
}

}  // namespace

FdStream::FdStream(int fd, CancelPtr cancel) : fd_(fd), cancel_(std::move(cancel)) {
  // A negative descriptor makes a stream that is closed from the start. Non-blocking mode is set
  // here as well because a descriptor may not come from the connect step, and without it recv
  // could block past the deadline.
  if (fd_ >= 0) {
    set_nonblocking(fd_);
    int one = 1;
#ifdef SO_NOSIGPIPE
    ::setsockopt(fd_, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    (void)one;
  }
}

FdStream::~FdStream() { close(); }

void FdStream::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The caller now has to close the descriptor; the stream behaves as closed from here on.
int FdStream::release() noexcept {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void FdStream::wait(short events, Deadline deadline) { wait_fd(fd_, events, deadline, cancel_); }

// Returns as soon as some bytes are there, possibly fewer than n. Zero means the peer has ended
// the stream, or that n was zero. Data already received is returned even after the deadline, which
// counts only once a wait is needed.
std::size_t FdStream::read_some(void* buffer, std::size_t n, Deadline deadline) {
  if (fd_ < 0) throw connection_failed("The connection is closed.");
  if (n == 0) return 0;
  for (;;) {
    if (cancel_ && cancel_->cancelled()) throw cancelled_error();
    ssize_t r = ::recv(fd_, buffer, n, 0);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      throw connection_failed(std::string("Reading from the phone failed: ") + std::strerror(errno));
    wait(POLLIN, deadline);
  }
}

// Keeps sending until all is accepted: if 4096 of 10000 bytes go out, the next round starts at the
// remaining 5904. After an exception, part of the data may already have been sent.
void FdStream::write_all(const void* data, std::size_t n, Deadline deadline) {
  if (fd_ < 0) throw connection_failed("The connection is closed.");
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    if (cancel_ && cancel_->cancelled()) throw cancelled_error();
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that could
    // end the process.
    ssize_t r = ::send(fd_, p, n, MSG_NOSIGNAL);
    if (r >= 0) {
      p += r;
      n -= static_cast<std::size_t>(r);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      throw connection_failed(std::string("Writing to the phone failed: ") + std::strerror(errno));
    wait(POLLOUT, deadline);
  }
}

StreamPtr connect_tcp(const std::string& host, std::uint16_t port, Deadline deadline, CancelPtr cancel) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0)
    throw connection_failed("Cannot resolve " + host + ": " + ::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
  std::exception_ptr last;
  // Addresses are tried in resolver order, all under the same deadline.
  for (addrinfo* a = res; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    try {
      return finish_connect(fd, a->ai_addr, a->ai_addrlen, deadline, cancel, host + " port " + service);
    } catch (const Error& e) {
      // Only a failed connection moves on to the next address; a timeout or cancel ends the whole
      // attempt.
      if (e.kind() != "ConnectionFailedError") throw;
      last = std::current_exception();
    }
  }
  // The last address's failure is reported. The throw below it is for the case where no socket
  // could be opened at all.
  if (last) std::rethrow_exception(last);
  throw connection_failed("Cannot connect to " + host + " port " + service + ".");
}

StreamPtr connect_unix(const std::string& path, Deadline deadline, CancelPtr cancel) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The terminating zero must fit too, hence >=: a 108-byte sun_path takes at most 107 characters.
  if (path.size() >= sizeof sa.sun_path) throw value_error("Socket path too long: " + path);
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw connection_failed("Cannot create a socket.");
  return finish_connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa, deadline, cancel, path);
}

}  // namespace zelvor::ios::io
