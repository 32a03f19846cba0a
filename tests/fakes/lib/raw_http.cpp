/*
 * Talks HTTP to a loopback server over plain sockets, so tests choose the exact bytes and see how
 * the connection ends. raw_request does a whole exchange on a socket of its own, while
 * StalledClient keeps one open between calls. Both wait for data through wait_fd against a single
 * deadline for the call, and turn the collected bytes into a RawReply with parse_reply.
 */
#include "tests/fakes/lib/raw_http.h"

#include <cstring>

#include "ios/io/socket_os.h"

namespace zelvor::testing {

// Expects the name in lower case, as parse_reply stores it. A missing header and an empty one both
// give an empty string.
std::string RawReply::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

namespace io = ios::io;

namespace {
// The readiness asked for, or 0 when the deadline passes first.
short wait_fd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Less than a whole millisecond left is cut to 0 and counts as time up. A failed wait also
  // returns 0 below, so callers treat it like a passed deadline.
  if (left.count() <= 0) return 0;
  io::SocketWait w{fd, events, 0};
  return io::wait_sockets(&w, 1, static_cast<int>(left.count())) > 0 ? w.ready : 0;
}
}  // namespace

namespace {
RawReply parse_reply(const std::string& raw, bool closed);
}  // namespace

// When the socket cannot be opened or connected, the default RawReply comes back: not answered,
// not closed, status 0.
RawReply raw_request(std::uint16_t port, const std::string& request, std::chrono::milliseconds limit,
                     bool half_close) {
  RawReply r;
  auto deadline = std::chrono::steady_clock::now() + limit;
  io::start_sockets();
  int fd = io::open_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd == io::NO_SOCKET) return r;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    io::close_socket(fd);
    return r;
  }
  // From here a send takes only what the socket has room for, so the loop gets back to reading
  // instead of blocking.
  io::set_nonblocking(fd);
  std::string raw;
  char tmp[65536];
  // Send while also reading, so a server that answers early (and stops reading) cannot stall us.
  std::size_t sent = 0;
  bool write_open = true;
  // An empty request never asks for CAN_WRITE, so the half close inside the loop would not be
  // reached.
  if (half_close && request.empty()) {
    io::shutdown_sending(fd);
    write_open = false;
  }
  for (;;) {
    short events = io::CAN_READ;
    if (write_open && sent < request.size()) events |= io::CAN_WRITE;
    short ready = wait_fd(fd, events, deadline);
    // On a passed deadline closed stays false, but the bytes received so far are still parsed.
    if (ready == 0) break;
    if (ready & io::CAN_READ) {
      auto n = io::socket_recv(fd, tmp, sizeof tmp);
      // A receive error, such as a reset, counts as closed just like an orderly end.
      if (n <= 0) {
        r.closed = true;
        break;
      }
      raw.append(tmp, static_cast<std::size_t>(n));
      // Reading goes first; the unsent rest waits for a round with nothing to read.
      continue;
    }
    if (ready & io::CAN_WRITE) {
      auto n = io::socket_send(fd, request.data() + sent, request.size() - sent);
      // A lasting send failure stops the sending only. Reading goes on, so an answer the server
      // gave before it stopped taking data is still collected.
      if (n < 0 && io::socket_failure().status != io::SocketStatus::Again) write_open = false;
      if (n > 0) sent += static_cast<std::size_t>(n);
      if (half_close && sent == request.size()) {
        io::shutdown_sending(fd);
        write_open = false;
      }
    }
  }
  io::close_socket(fd);
  return parse_reply(raw, r.closed);
}

namespace {
// Splits at the first blank line: "HTTP/1.0 200 OK\r\nA: b\r\n\r\nhi" gives status 200, head "A:
// b" and body "hi". Without a blank line everything counts as head and the body is empty. The body
// is kept as received, not checked against Content-Length.
RawReply parse_reply(const std::string& raw, bool closed) {
  RawReply r;
  r.closed = closed;
  r.answered = !raw.empty();
  auto end = raw.find("\r\n\r\n");
  std::string head = end == std::string::npos ? raw : raw.substr(0, end);
  r.body = end == std::string::npos ? "" : raw.substr(end + 4);
  auto nl = head.find("\r\n");
  r.status_line = head.substr(0, nl);
  r.head = nl == std::string::npos ? "" : head.substr(nl + 2);
  // The code is the three characters from offset 9, so the shortest line that passes has 12, such
  // as "HTTP/1.1 404".
  if (r.status_line.rfind("HTTP/", 0) == 0 && r.status_line.size() >= 12)
    r.status = std::atoi(r.status_line.substr(9, 3).c_str());
  std::size_t at = 0;
  while (at < r.head.size()) {
    auto e = r.head.find("\r\n", at);
    std::string line = r.head.substr(at, e == std::string::npos ? std::string::npos : e - at);
    auto c = line.find(':');
    if (c != std::string::npos) {
      std::string name = line.substr(0, c);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(c + 1);
      while (!value.empty() && value[0] == ' ') value.erase(0, 1);
      r.headers.emplace(name, value);
    }
    if (e == std::string::npos) break;
    at = e + 2;
  }
  return r;
}
}  // namespace

// Content-Length counts the bytes of body, so "{}" gives 2.
std::string post_request(const std::string& target, std::uint16_t port, const std::string& key,
                         const std::string& body) {
  std::string s = "POST " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!key.empty()) s += "X-Key: " + key + "\r\n";
  s += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return s;
}

std::string get_request(const std::string& target, std::uint16_t port) {
  return "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

std::uint16_t page_port(const std::string& url) {
  // Takes what follows the last colon, and stoi stops at the slash: "8080/?k=ab" gives 8080. The
  // address needs an explicit port and a key without a colon.
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// Returns everything after the four characters "/?k=", which the address must contain.
std::string page_key(const std::string& url) { return url.substr(url.find("/?k=") + 4); }

// The socket stays blocking. Any failure, including a start sent only in part, leaves fd_ at -1,
// the value the other methods test for.
StalledClient::StalledClient(std::uint16_t port, const std::string& start) {
  io::start_sockets();
  fd_ = io::open_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd_ == io::NO_SOCKET) {
    fd_ = -1;
    return;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      io::socket_send(fd_, start.data(), start.size()) != static_cast<std::ptrdiff_t>(start.size())) {
    io::close_socket(fd_);
    fd_ = -1;
  }
}

StalledClient::~StalledClient() {
  if (fd_ >= 0) io::close_socket(fd_);
}

bool StalledClient::send(const std::string& more) {
  return fd_ >= 0 &&
         io::socket_send(fd_, more.data(), more.size()) == static_cast<std::ptrdiff_t>(more.size());
}

// Bytes that closed_by_server has already skipped are gone and do not show up here. The socket
// stays open until the destructor.
RawReply StalledClient::reply(std::chrono::milliseconds limit) {
  std::string raw;
  bool closed = false;
  if (fd_ >= 0) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    char tmp[4096];
    while (wait_fd(fd_, io::CAN_READ, deadline)) {
      auto n = io::socket_recv(fd_, tmp, sizeof tmp);
      if (n <= 0) {
        closed = true;
        break;
      }
      raw.append(tmp, static_cast<std::size_t>(n));
    }
  }
  return parse_reply(raw, closed);
}

bool StalledClient::closed_by_server(std::chrono::milliseconds limit) {
  if (fd_ < 0) return false;
  // One deadline covers the whole loop, so a server that keeps sending cannot extend the wait.
  auto deadline = std::chrono::steady_clock::now() + limit;
  char tmp[4096];
  while (wait_fd(fd_, io::CAN_READ, deadline)) {
    if (io::socket_recv(fd_, tmp, sizeof tmp) <= 0) return true;
  }
  return false;
}

}  // namespace zelvor::testing
