#pragma once
// The operating system's sockets behind one small interface, so that the streams, the tunnel pump and
// the fake peers run one code path on POSIX (ios/posix) and Windows (ios/windows). No system header is
// included here: lwIP's socket header must not meet winsock2.h in one file.
//
// A socket is an int: a descriptor on POSIX, a SOCKET on Windows (whose values fit in an int, as
// OpenSSL's SSL_set_fd also assumes). Sockets made here are never inherited by child processes.
#include <cstddef>
#include <string>
#include <utility>

namespace zelvor::ios::io {

inline constexpr int NO_SOCKET = -1;

// Readiness for wait_sockets.
inline constexpr short CAN_READ = 1;
inline constexpr short CAN_WRITE = 2;
struct SocketWait {
  int socket = NO_SOCKET;  // NO_SOCKET entries are skipped
  short events = 0;
  short ready = 0;  // set by wait_sockets; an error or hang-up counts as ready for what was asked
};

// Waits until one of the sockets is ready or `timeout_ms` passes (-1: no limit). Returns how many are
// ready (0 on timeout, or when interrupted by a signal). ConnectionFailedError when the wait itself fails.
int wait_sockets(SocketWait* items, std::size_t n, int timeout_ms);

// Loads the socket library once (Windows); harmless to call often.
void start_sockets();
// A new socket (family and type as the system spells them), or NO_SOCKET (socket_failure() says why).
int open_socket(int family, int type, int protocol);
// The next connection on a listening socket, or NO_SOCKET when none waits or on failure.
int accept_socket(int listener);
void set_nonblocking(int socket);
void close_socket(int socket) noexcept;
// TCP keepalive for links to a phone on Wi-Fi: a phone that leaves the network without closing is
// noticed after about idle + interval * probes seconds instead of at the next write (or never, for a
// link that only reads). Best effort: an option the system lacks is left out.
struct Keepalive {
  int idle_s = 5;
  int interval_s = 3;
  int probes = 5;
};
void set_keepalive(int socket, const Keepalive& settings = {}) noexcept;
// Sends the end of the stream while still reading.
void shutdown_sending(int socket) noexcept;

// Like recv/send: bytes moved, or -1 with the reason in socket_failure(). Sending never raises SIGPIPE.
std::ptrdiff_t socket_recv(int socket, void* buffer, std::size_t n);
std::ptrdiff_t socket_send(int socket, const void* data, std::size_t n);

enum class SocketStatus { Again, Interrupted, Reset, Failed };
struct SocketFailure {
  SocketStatus status;
  std::string text;
};
// Why the last socket call on this thread failed.
SocketFailure socket_failure();
// The same for an error code read with SO_ERROR.
SocketFailure socket_failure(int code);

// Two connected local stream sockets (tests and fakes use them as a cable).
std::pair<int, int> socket_pair();

// Something wait_sockets can watch that becomes readable once woken: a pipe on POSIX, a loopback UDP
// socket talking to itself on Windows (select waits on sockets only).
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  void wake() noexcept;
  // Makes it unreadable again (for a waker that is reused).
  void drain() noexcept;
  int socket() const noexcept { return read_; }

 private:
  int read_ = NO_SOCKET;
  int write_ = NO_SOCKET;
};

}  // namespace zelvor::ios::io
