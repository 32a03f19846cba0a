// Socket streams with deadlines and cancellation, written once over ios/io/socket.h.
#include <algorithm>
#include <cstring>

#include "ios/io/io.h"
#include "ios/io/socket_os.h"

namespace zelvor::ios::io {

Cancel::Cancel() = default;
Cancel::~Cancel() = default;

// The flag is set before the waker fires, so a thread that wakes up already finds cancelled()
// true. The exchange lets only the first call write to the waker.
void Cancel::cancel() noexcept {
  // The waker stays readable: nobody drains it.
  if (!flag_.exchange(true)) waker_.wake();
}

bool Cancel::cancelled() const noexcept { return flag_.load(); }

namespace {

// Turns a deadline into the milliseconds wait_sockets expects. The cast drops fractions, so 1 is
// added: with 2.7 ms left the wait is 3 ms and does not end early. Less than 1 ms left gives 0, a
// plain poll. The cap of 60,000 keeps a far deadline within an int, and wait_socket loops for the
// rest.
int wait_timeout(Deadline deadline) {
  if (deadline == NO_DEADLINE) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left + 1, 60'000));
}

// Waits until the socket is ready for `events`; throws on deadline or cancel.
void wait_socket(int socket, short events, Deadline deadline, const CancelPtr& cancel) {
  for (;;) {
    if (cancel && cancel->cancelled()) throw cancelled_error();
    // The cancel socket is watched next to the data socket, so cancel() ends a wait that has no
    // time limit. Without a cancel the count is 1 and the second entry is not passed on.
    SocketWait w[2] = {{socket, events, 0}, {cancel ? cancel->wait_fd() : NO_SOCKET, CAN_READ, 0}};
    wait_sockets(w, cancel ? 2 : 1, wait_timeout(deadline));
    // Cancellation is looked at again after the wait and wins over a socket that became ready at
    // the same moment.
    if (cancel && cancel->cancelled()) throw cancelled_error();
    // Readiness is tested before the clock, so even a deadline that has already passed gets one
    // poll, and a socket that is ready then still counts.
    if (w[0].ready) return;
    // Waking with nothing ready can also mean a signal or the 60 second cap, so the clock decides
    // whether to give up or wait again.
    if (deadline != NO_DEADLINE && Clock::now() >= deadline)
      throw connection_timeout("The phone did not answer in time.");
  }
}

// Takes over fd: the failure paths below close it, and on success the returned FdStream owns it.
StreamPtr finish_connect(int fd, const sockaddr* addr, socklen_t len, Deadline deadline,
                         const CancelPtr& cancel, const std::string& what) {
  // This must come before connect, which would otherwise block in the system where neither the
  // deadline nor the cancel reaches it.
  set_nonblocking(fd);
  if (::connect(fd, addr, len) != 0) {
    SocketFailure f = socket_failure();
    if (f.status != SocketStatus::Again) {
      close_socket(fd);
      throw connection_failed("Cannot connect to " + what + ": " + f.text);
    }
    try {
      wait_socket(fd, CAN_WRITE, deadline, cancel);
    } catch (...) {
      // No stream owns the socket yet, so a timeout or cancel would leak it without this close.
      close_socket(fd);
      throw;
    }
    // Writable only means that the attempt has ended. A refused connection wakes the wait as well,
    // and SO_ERROR tells the two apart.
    int err = 0;
    socklen_t l = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &l);
    if (err != 0) {
      close_socket(fd);
      throw connection_failed("Cannot connect to " + what + ": " + socket_failure(err).text);
    }
  }
  return std::make_unique<FdStream>(fd, cancel);
}

}  // namespace

FdStream::FdStream(int fd, CancelPtr cancel) : fd_(fd), cancel_(std::move(cancel)) {
  if (fd_ >= 0) {
    // Reads and writes try the socket first and wait only when it reports Again. On a blocking
    // socket that first try could hang past the deadline.
    set_nonblocking(fd_);
#ifdef SO_NOSIGPIPE
    // Where the system has this option, writing to a closed peer returns an error instead of
    // raising a signal that ends the process.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  }
}

FdStream::~FdStream() { close(); }

// Resetting fd_ makes later reads and writes throw, and keeps a second close from hitting a
// descriptor number the system has since given to something else.
void FdStream::close() noexcept {
  close_socket(fd_);
  fd_ = -1;
}

int FdStream::release() noexcept {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void FdStream::wait(short events, Deadline deadline) { wait_socket(fd_, events, deadline, cancel_); }

// Data that has already arrived is returned even after the deadline, since the clock matters only
// once recv has nothing to give. Asking for 0 bytes also returns 0, which then does not mean the
// end of the stream.
std::size_t FdStream::read_some(void* buffer, std::size_t n, Deadline deadline) {
  if (fd_ < 0) throw connection_failed("The connection is closed.");
  if (n == 0) return 0;
  for (;;) {
    if (cancel_ && cancel_->cancelled()) throw cancelled_error();
    std::ptrdiff_t r = socket_recv(fd_, buffer, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    SocketFailure f = socket_failure();
    if (f.status == SocketStatus::Interrupted) continue;
    if (f.status != SocketStatus::Again) throw connection_failed("Reading from the phone failed: " + f.text);
    wait(CAN_READ, deadline);
  }
}

// Sends in as many pieces as the socket accepts. If it throws, part of the data may already be out
// and the caller does not learn how much, so the same message cannot simply be sent again on this
// stream.
void FdStream::write_all(const void* data, std::size_t n, Deadline deadline) {
  if (fd_ < 0) throw connection_failed("The connection is closed.");
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    if (cancel_ && cancel_->cancelled()) throw cancelled_error();
    std::ptrdiff_t r = socket_send(fd_, p, n);
    if (r >= 0) {
      p += r;
      n -= static_cast<std::size_t>(r);
      continue;
    }
    SocketFailure f = socket_failure();
    if (f.status == SocketStatus::Interrupted) continue;
    if (f.status != SocketStatus::Again) throw connection_failed("Writing to the phone failed: " + f.text);
    wait(CAN_WRITE, deadline);
  }
}

// Tries the resolved addresses in order until one connects. They all share one deadline, so a slow
// first address leaves less time for the next.
StreamPtr connect_tcp(const std::string& host, std::uint16_t port, Deadline deadline, CancelPtr cancel) {
  start_sockets();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0)
    throw connection_failed("Cannot resolve " + host + ": " + address_failure(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
  std::exception_ptr last;
  for (addrinfo* a = res; a; a = a->ai_next) {
    int fd = open_socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd == NO_SOCKET) continue;
    // Small requests go out at once instead of being held back until earlier data is acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    try {
      return finish_connect(fd, a->ai_addr, static_cast<socklen_t>(a->ai_addrlen), deadline, cancel,
                            host + " port " + service);
    } catch (const Error& e) {
      // Only a failed connection moves on to the next address. A timeout or a cancel applies to
      // the whole call and ends it.
      if (e.kind() != Kind::ConnectionFailedError) throw;
      last = std::current_exception();
    }
  }
  // The last address's error is reported; the general message below covers the case where no
  // socket could be opened at all.
  if (last) std::rethrow_exception(last);
  throw connection_failed("Cannot connect to " + host + " port " + service + ".");
}

StreamPtr connect_unix(const std::string& path, Deadline deadline, CancelPtr cancel) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The terminating zero needs a place too, hence >=. With the 108 byte sun_path of Linux, 107
  // characters fit and 108 are refused.
  if (path.size() >= sizeof sa.sun_path) throw value_error("Socket path too long: " + path);
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = open_socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd == NO_SOCKET) throw connection_failed("Cannot create a socket: " + socket_failure().text);
  return finish_connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa, deadline, cancel, path);
}

}  // namespace zelvor::ios::io
