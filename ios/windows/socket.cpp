// Winsock behind ios/io/socket.h. Waits use select rather than WSAPoll: WSAPoll misses failed
// connects on Windows 10 before version 2004, select reports them in its exception set.
#include "ios/io/socket_os.h"

#include <mstcpip.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <mutex>

#include "ios/io/io.h"
#include "platform/windows/utf16.h"

namespace zelvor::ios::io {

namespace {

// Carries sockets as plain int through the program and turns to SOCKET just for the Winsock calls.
// open_socket starts Winsock, so a socket made there needs no separate start. Calls that fail
// return NO_SOCKET or -1, and the caller then asks socket_failure for the reason, before another
// Winsock call on that thread replaces it. wait_sockets, socket_pair and Waker build on these
// basics: a Waker's socket can sit among the waited ones, so that wake ends the wait.
SOCKET sock(int s) { return static_cast<SOCKET>(static_cast<std::intptr_t>(s)); }
// INVALID_SOCKET must become NO_SOCKET here, since that is the value callers compare with.
int from_sock(SOCKET s) { return s == INVALID_SOCKET ? NO_SOCKET : static_cast<int>(s); }

// A child process holding a copy of the handle would keep the connection open after this process
// closes it.
void not_inherited(SOCKET s) { SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0); }

}  // namespace

void start_sockets() {
  static std::once_flag once;
  // If the start throws, the flag stays unset and the next call tries again.
  std::call_once(once, [] {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
      throw runtime_error("The Windows socket library cannot start.");
  });
}

// Returns how many items are ready, 0 on a timeout. A negative timeout waits without limit.
int wait_sockets(SocketWait* items, std::size_t n, int timeout_ms) {
  fd_set rd, wr, ex;
  FD_ZERO(&rd);
  FD_ZERO(&wr);
  FD_ZERO(&ex);
  std::size_t watched = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Cleared before anything can skip the item, so no result of an earlier wait survives.
    items[i].ready = 0;
    // On Windows an fd_set is a counted list of handles, so FD_SETSIZE limits how many go in, not
    // how large their values are.
    if (items[i].socket == NO_SOCKET || watched == FD_SETSIZE) continue;
    SOCKET s = sock(items[i].socket);
    if (items[i].events & CAN_READ) FD_SET(s, &rd);
    if (items[i].events & CAN_WRITE) FD_SET(s, &wr);
    // Every watched socket goes into the exception set, whatever its events.
    FD_SET(s, &ex);
    ++watched;
  }
  if (watched == 0) {
    // select refuses empty sets; nothing can become ready, so this is only a sleep.
    Sleep(timeout_ms < 0 ? 1000 : static_cast<DWORD>(timeout_ms));
    return 0;
  }
  timeval tv{};
  if (timeout_ms >= 0) {
    // 1500 ms becomes 1 s and 500000 µs.
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
  }
  int r = ::select(0, &rd, &wr, &ex, timeout_ms < 0 ? nullptr : &tv);
  if (r == SOCKET_ERROR) {
    int code = WSAGetLastError();
    // An interrupted wait looks like a timeout with nothing ready.
    if (code == WSAEINTR) return 0;
    throw connection_failed("select failed: " + platform::win::last_error_text(static_cast<DWORD>(code)));
  }
  int count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (items[i].socket == NO_SOCKET) continue;
    SOCKET s = sock(items[i].socket);
    // Reports all the events asked for, so the caller goes on to use the socket and gets the error
    // from there.
    if (FD_ISSET(s, &ex)) items[i].ready = items[i].events;  // a failed connect lands here
    if (FD_ISSET(s, &rd)) items[i].ready |= CAN_READ;
    if (FD_ISSET(s, &wr)) items[i].ready |= CAN_WRITE;
    if (items[i].ready) ++count;
  }
  return count;
}

int open_socket(int family, int type, int protocol) {
  start_sockets();
  return from_sock(
      WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
}

int accept_socket(int listener) {
  SOCKET s = ::accept(sock(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return NO_SOCKET;
  // accept takes no flags, so inheritance is switched off afterwards; open_socket asks for it at
  // creation.
  not_inherited(s);
  return from_sock(s);
}

void set_nonblocking(int socket) {
  u_long on = 1;
  ::ioctlsocket(sock(socket), FIONBIO, &on);
}

void set_keepalive(int socket, const Keepalive& k) noexcept {
  BOOL on = TRUE;
  ::setsockopt(sock(socket), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
  // Idle time and interval for every Windows version; the number of probes is the system's (10).
  tcp_keepalive values{};
  values.onoff = 1;
  // Winsock takes milliseconds: an idle_s of 60 becomes 60000.
  values.keepalivetime = static_cast<ULONG>(k.idle_s) * 1000;
  values.keepaliveinterval = static_cast<ULONG>(k.interval_s) * 1000;
  DWORD returned = 0;
  ::WSAIoctl(sock(socket), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
             nullptr);
#ifdef TCP_KEEPCNT
  // Windows 10 1703 and later take the number of probes too; older ones refuse it.
  DWORD probes = static_cast<DWORD>(k.probes);
  ::setsockopt(sock(socket), IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char*>(&probes), sizeof probes);
#endif
}

void close_socket(int socket) noexcept {
  // Accepts NO_SOCKET, so cleanup code can pass sockets that were never opened.
  if (socket != NO_SOCKET) ::closesocket(sock(socket));
}

// The peer reads the end of the stream, while this side can still receive.
void shutdown_sending(int socket) noexcept { ::shutdown(sock(socket), SD_SEND); }

// Winsock lengths are int, so a request for 3,000,000,000 bytes asks for 2,147,483,647. Fewer
// bytes than asked is normal; 0 on a stream means the peer has finished sending.
std::ptrdiff_t socket_recv(int socket, void* buffer, std::size_t n) {
  int r = ::recv(sock(socket), static_cast<char*>(buffer),
                 static_cast<int>(std::min<std::size_t>(n, INT_MAX)), 0);
  return r == SOCKET_ERROR ? -1 : r;
}

// May take fewer bytes than given, so the caller must send the rest.
std::ptrdiff_t socket_send(int socket, const void* data, std::size_t n) {
  int r = ::send(sock(socket), static_cast<const char*>(data),
                 static_cast<int>(std::min<std::size_t>(n, INT_MAX)), 0);
  return r == SOCKET_ERROR ? -1 : r;
}

SocketFailure socket_failure() { return socket_failure(WSAGetLastError()); }

SocketFailure socket_failure(int code) {
  SocketStatus s = SocketStatus::Failed;
  // A nonblocking connect under way reports WSAEWOULDBLOCK, so it counts as Again and not as a
  // failure. Codes not listed, such as WSAETIMEDOUT, stay Failed.
  if (code == WSAEWOULDBLOCK || code == WSAEINPROGRESS || code == WSAEALREADY)
    s = SocketStatus::Again;
  else if (code == WSAEINTR)
    s = SocketStatus::Interrupted;
  else if (code == WSAECONNRESET || code == WSAECONNABORTED || code == WSAESHUTDOWN)
    s = SocketStatus::Reset;
  return {s, platform::win::last_error_text(static_cast<DWORD>(code))};
}

std::pair<int, int> socket_pair() {
  // Windows has no socketpair: a listener on loopback meets its own connect. The accepted end must be
  // the one we connected, not a stranger that raced us to the port.
  int listener = open_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  int a = NO_SOCKET, b = NO_SOCKET;
  try {
    if (listener == NO_SOCKET) throw runtime_error("Cannot create a socket: " + socket_failure().text);
    // The port stays 0, so bind picks a free one; getsockname then writes it into sa for the
    // connect below.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof sa;
    if (::bind(sock(listener), reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
        ::listen(sock(listener), 1) != 0 ||
        ::getsockname(sock(listener), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      throw runtime_error("Cannot listen on loopback: " + socket_failure().text);
    a = open_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // One thread can do both ends, because the backlog completes this blocking connect before
    // accept is called.
    if (a == NO_SOCKET || ::connect(sock(a), reinterpret_cast<sockaddr*>(&sa), len) != 0)
      throw runtime_error("Cannot connect on loopback: " + socket_failure().text);
    sockaddr_in mine{}, theirs{};
    int ml = sizeof mine, tl = sizeof theirs;
    ::getsockname(sock(a), reinterpret_cast<sockaddr*>(&mine), &ml);
    // The accepted peer must have a's own address and port: with a on port 50001, a connection
    // from 50002 is closed and the next one is taken. After eight strangers it gives up.
    for (int tries = 0; tries < 8; ++tries) {
      b = accept_socket(listener);
      if (b == NO_SOCKET) throw runtime_error("Cannot accept on loopback: " + socket_failure().text);
      tl = sizeof theirs;
      if (::getpeername(sock(b), reinterpret_cast<sockaddr*>(&theirs), &tl) == 0 &&
          theirs.sin_port == mine.sin_port && theirs.sin_addr.s_addr == mine.sin_addr.s_addr)
        break;
      close_socket(b);
      b = NO_SOCKET;
    }
    if (b == NO_SOCKET) throw runtime_error("Another program took the loopback connection.");
    int one = 1;
    ::setsockopt(sock(a), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    ::setsockopt(sock(b), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  } catch (...) {
    // b needs no closing here, since it is NO_SOCKET at every throw.
    close_socket(listener);
    close_socket(a);
    throw;
  }
  close_socket(listener);
  return {a, b};
}

// One UDP socket on loopback, connected to its own address: what it sends lands in its own receive
// buffer, and datagrams from other addresses are filtered out.
Waker::Waker() {
  int s = open_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == NO_SOCKET) throw runtime_error("Cannot create a wake-up socket: " + socket_failure().text);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof sa;
  if (::bind(sock(s), reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
      ::getsockname(sock(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
      ::connect(sock(s), reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    // Taken before the close, which may change the last error.
    std::string why = socket_failure().text;
    close_socket(s);
    throw runtime_error("Cannot set up a wake-up socket: " + why);
  }
  // drain relies on this: its loop ends when recv finds nothing left instead of blocking.
  set_nonblocking(s);
  read_ = write_ = s;
}

// read_ and write_ are the same socket, so it is closed once.
Waker::~Waker() { close_socket(read_); }

void Waker::wake() noexcept {
  char c = 1;
  ::send(sock(write_), &c, 1, 0);  // a full buffer is already readable
}

// Several wake calls may have piled up, one datagram each, and all are removed; one left behind
// would make the next wait return at once.
void Waker::drain() noexcept {
  char buf[64];
  while (::recv(sock(read_), buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace zelvor::ios::io
