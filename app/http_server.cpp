// Our own small HTTP/1.0 reader on Boost.Asio: the page protocol fixes the status line and the exact
// headers, and a general HTTP library would add keep-alive, headers and limits of its own.
#include "app/http_server.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include "core/json_text.h"
#include "core/text.h"
#include "platform/error.h"
#include "platform/outside_json.h"

namespace zelvor {

namespace asio = boost::asio;
using asio::ip::tcp;

struct HttpServer::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  HandlerConfig config;
  std::uint16_t port = 0;
  // Actions under way on connection threads. serve_forever waits for their replies, so that an action
  // that stops the server (quit) still has its reply written before the program goes on to end.
  std::mutex answering_mutex;
  std::condition_variable answering_cv;
  int answering = 0;
};

namespace {

constexpr std::size_t LINE_LIMIT = 65536;  // request line or one header line
constexpr std::size_t HEADER_LIMIT = 100;  // header lines

const char* reason(int code) {
  switch (code) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 414: return "Request-URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    default: return "Error";
  }
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A request that is not valid HTTP: answered with a short plain reply, never reaching the handler.
struct BadRequest {
  int code;
  std::string text;
};

// nlohmann's messages start with "[json.exception.parse_error.101] "; the page needs only the rest.
std::string parser_text(const std::exception& e) {
  std::string s = e.what();
  if (!s.empty() && s[0] == '[') {
    auto end = s.find("] ");
    if (end != std::string::npos) s = s.substr(end + 2);
  }
  return s;
}

// Content-Length as a base-10 integer: optional blanks and sign around ASCII digits, nothing else.
// A negative length reads nothing; a length beyond what fits is clamped (only `limit` bytes are read).
long long content_length(const std::string& raw) {
  std::string s = trim_ascii(raw);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) throw value_error("Content-Length is not a whole number: '" + raw + "'");
  long long value = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') throw value_error("Content-Length is not a whole number: '" + raw + "'");
    if (value < 1000000000000LL) value = value * 10 + (s[i] - '0');
  }
  return negative ? -value : value;
}

class Connection {
 public:
  Connection(HttpServer::State& state, tcp::socket& socket) : st_(state), sock_(socket) {}

  void run() {
    std::string line;
    try {
      if (!read_line(line, 414)) return;  // the client closed without a request
      line = trim_ascii(line, "\r\n");
      if (line.empty()) return;
      parse_request_line(line);
      read_headers();
    } catch (const BadRequest& bad) {
      send_plain(bad.code, bad.text, true);
      return;
    }
    // A target that begins with two or more "/" is reduced to begin with one.
    if (target_.size() >= 2 && target_[0] == '/' && target_[1] == '/') {
      auto first = target_.find_first_not_of('/');
      target_ = "/" + (first == std::string::npos ? std::string() : target_.substr(first));
    }
    if (method_ == "GET") {
      do_get();
    } else if (method_ == "POST") {
      do_post();
    } else {
      send_plain(501, "Unsupported method.", method_ != "HEAD");
    }
  }

 private:
  HttpServer::State& st_;
  tcp::socket& sock_;
  std::string buf_;
  bool eof_ = false;
  std::string method_, target_;
  std::vector<std::pair<std::string, std::string>> headers_;

  bool fill() {
    if (eof_) return false;
    char tmp[16384];
    boost::system::error_code ec;
    std::size_t n = sock_.read_some(asio::buffer(tmp), ec);
    if (ec == asio::error::eof || (ec && n == 0)) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, n);
    return true;
  }

  // One line without its end; false at the end of input with nothing buffered.
  bool read_line(std::string& line, int too_long_code) {
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        if (nl > LINE_LIMIT) throw BadRequest{too_long_code, "Line too long."};
        line = buf_.substr(0, nl + 1);
        buf_.erase(0, nl + 1);
        return true;
      }
      if (buf_.size() > LINE_LIMIT) throw BadRequest{too_long_code, "Line too long."};
      if (!fill()) {
        if (buf_.empty()) return false;
        line = std::move(buf_);
        buf_.clear();
        return true;
      }
    }
  }

  void parse_request_line(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;) words.push_back(w);
    if (words.size() != 3) throw BadRequest{400, "Bad request syntax."};
    const std::string& version = words[2];
    if (version.rfind("HTTP/", 0) != 0) throw BadRequest{400, "Bad request version."};
    auto dot = version.find('.', 5);
    auto digits = [](const std::string& s) {
      return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (dot == std::string::npos || !digits(version.substr(5, dot - 5)) || !digits(version.substr(dot + 1)))
      throw BadRequest{400, "Bad request version."};
    method_ = words[0];
    target_ = words[1];
  }

  void read_headers() {
    std::string line;
    for (;;) {
      if (!read_line(line, 431)) return;  // the end of input ends the headers
      std::string bare = trim_ascii(line, "\r\n");
      if (bare.empty()) return;
      if (headers_.size() >= HEADER_LIMIT) throw BadRequest{431, "Too many headers."};
      if (bare[0] == ' ' || bare[0] == '\t') {  // a folded continuation line joins the previous header
        if (!headers_.empty()) headers_.back().second += " " + trim_ascii(bare);
        continue;
      }
      auto colon = bare.find(':');
      if (colon == std::string::npos || colon == 0) throw BadRequest{400, "Bad header line."};
      headers_.emplace_back(lower(bare.substr(0, colon)), trim_ascii(bare.substr(colon + 1), " \t"));
    }
  }

  // The first header of this name (matched without regard to case), or none.
  const std::string* header(const std::string& name) const {
    for (const auto& [k, v] : headers_)
      if (k == name) return &v;
    return nullptr;
  }

  bool local() const {
    const std::string* host = header("host");
    return host && *host == "127.0.0.1:" + std::to_string(st_.port);
  }

  void write_all(const std::string& bytes) { asio::write(sock_, asio::buffer(bytes)); }

  void reply(int code, const nlohmann::ordered_json& data) { write_all(reply_bytes(code, data)); }

  void send_plain(int code, const std::string& text, bool with_body) {
    std::string body = with_body ? text + "\n" : "";
    std::string out = "HTTP/1.0 " + std::to_string(code) + " " + reason(code) + "\r\n" +
                      "Content-Type: text/plain; charset=utf-8\r\n" + "Content-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    write_all(out);
  }

  void do_get() {
    if (!local() || target_ != "/?k=" + st_.config.token) {
      reply(403, {{"error", "Forbidden"}});
      return;
    }
    std::ifstream in(st_.config.here / "ui.html", std::ios::binary);
    if (!in) throw runtime_error("Cannot read the page file " + (st_.config.here / "ui.html").string() + ".");
    std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    nlohmann::json theme, guide;
    if (st_.config.saved_value) {
      theme = st_.config.saved_value("theme");
      guide = st_.config.saved_value("guide_seen");
    }
    std::string body = fill_page(std::move(page), st_.config.token, theme, guide);
    // No Content-Length: the end of the page is the end of the connection.
    write_all(
        "HTTP/1.0 200 OK\r\n"
        "Content-Type: text/html; charset=utf-8\r\n"
        "Referrer-Policy: origin\r\n"
        "Cache-Control: no-store\r\n\r\n" +
        body);
  }

  // Counts one action from its call until its reply is written (or failed).
  struct Answering {
    HttpServer::State& st;
    explicit Answering(HttpServer::State& s) : st(s) {
      std::lock_guard lock(st.answering_mutex);
      ++st.answering;
    }
    ~Answering() {
      {
        std::lock_guard lock(st.answering_mutex);
        --st.answering;
      }
      st.answering_cv.notify_all();
    }
  };

  void do_post() {
    const std::string* key = header("x-key");
    if (!local() || !same_key(key ? *key : std::string(), st_.config.token)) {
      reply(403, {{"error", "Forbidden"}});
      return;
    }
    Answering answering(st_);
    nlohmann::ordered_json result;
    try {
      const std::string* length_header = header("content-length");
      long long length = length_header ? content_length(*length_header) : 0;
      std::size_t want = length <= 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(length), st_.config.max_body);
      while (buf_.size() < want && fill()) {
      }
      std::string body = buf_.substr(0, std::min(want, buf_.size()));
      buf_.erase(0, body.size());
      nlohmann::json parsed;
      try {
        parsed = parse_outside_json(body.empty() ? std::string_view("{}") : std::string_view(body));
      } catch (const nlohmann::json::parse_error& e) {
        throw value_error(parser_text(e));
      }
      std::string name = target_;
      auto b = name.find_first_not_of('/');
      name = b == std::string::npos ? std::string() : name.substr(b, name.find_last_not_of('/') - b + 1);
      if (!st_.config.action) throw runtime_error("Unknown action.");
      result = st_.config.action(name, parsed);
    } catch (...) {
      auto e = std::current_exception();
      std::string text = message_of(e);
      if (text.empty()) text = kind_name(e);
      reply(400, {{"error", text}});
      return;
    }
    reply(200, result);
  }
};

// Half-closes and reads what the client still sends (bounded), so that unread request bytes do not
// turn the close into a reset that would destroy the reply before the client reads it.
void lingering_close(tcp::socket& sock) {
  boost::system::error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) {
    sock.close(ec);
    return;
  }
  sock.non_blocking(true, ec);
  auto fd = sock.native_handle();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::size_t drained = 0;
  char tmp[65536];
  while (std::chrono::steady_clock::now() < deadline && drained < (64u << 20)) {
#ifdef _WIN32
    WSAPOLLFD p{};
    p.fd = fd;
    p.events = POLLRDNORM;
    int r = WSAPoll(&p, 1, 2000);
#else
    pollfd p{};
    p.fd = fd;
    p.events = POLLIN;
    int r = ::poll(&p, 1, 2000);
#endif
    if (r <= 0) break;  // two quiet seconds or an error
    std::size_t n = sock.read_some(asio::buffer(tmp), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec || n == 0) break;
    drained += n;
  }
  sock.close(ec);
}

void handle(std::shared_ptr<HttpServer::State> state, tcp::socket socket) {
  try {
    Connection(*state, socket).run();
  } catch (const std::exception& e) {
    // A failure outside the action (page file unreadable, client gone): no reply, one report line.
    std::fprintf(stderr, "Request failed: %s %s\n", kind_name(e).c_str(), e.what());
    std::fflush(stderr);
  } catch (...) {
    std::fprintf(stderr, "Request failed.\n");
    std::fflush(stderr);
  }
  try {
    lingering_close(socket);
  } catch (...) {
  }
}

// Asio opens sockets inheritable; a program started by any other means than our own launcher (which
// passes the standard streams only) would keep a connection open after the server closed it.
void not_inherited(tcp::socket::native_handle_type fd) {
#ifndef _WIN32
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#else
  (void)fd;  // every child gets an explicit inheritance list on Windows
#endif
}

void accept_next(const std::shared_ptr<HttpServer::State>& state) {
  std::weak_ptr<HttpServer::State> weak = state;
  state->acceptor.async_accept([weak](boost::system::error_code ec, tcp::socket socket) {
    auto st = weak.lock();
    if (!st) return;
    if (ec == asio::error::operation_aborted || !st->acceptor.is_open()) return;
    if (!ec) {
      not_inherited(socket.native_handle());
      try {
        std::thread(handle, st, std::move(socket)).detach();
      } catch (...) {
        // No thread to be had: the connection is dropped, the server goes on.
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // e.g. out of descriptors
    }
    accept_next(st);
  });
}

}  // namespace

std::string reply_json(const nlohmann::ordered_json& data) { return json_text(data); }

std::string reply_bytes(int code, const nlohmann::ordered_json& data, const std::string& kind) {
  std::string body = reply_json(data);
  return "HTTP/1.0 " + std::to_string(code) + " " + reason(code) + "\r\n" + "Content-Type: " + kind +
         "; charset=utf-8\r\n" + "Content-Length: " + std::to_string(body.size()) + "\r\n" +
         "Cache-Control: no-store\r\n\r\n" + body;
}

namespace {
void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
}
}  // namespace

std::string fill_page(std::string page, const std::string& token, const nlohmann::json& theme,
                      const nlohmann::json& guide_seen) {
  replace_all(page, "__TOKEN__", token);
  replace_all(page, "__THEME__", theme.is_string() && theme.get<std::string>() == "night" ? "night" : "day");
  replace_all(page, "__GUIDE__", guide_seen.is_boolean() && guide_seen.get<bool>() ? "seen" : "new");
  replace_all(page, "__PLATFORM__", PAGE_PLATFORM);
  return page;
}

bool same_key(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;  // the token's length is no secret
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

HttpServer::HttpServer(HandlerConfig config, const std::string& address, std::uint16_t port)
    : state_(std::make_shared<State>()) {
  state_->config = std::move(config);
  tcp::endpoint ep(asio::ip::make_address(address), port);
  state_->acceptor.open(ep.protocol());
  not_inherited(state_->acceptor.native_handle());
  state_->acceptor.bind(ep);
  state_->acceptor.listen(asio::socket_base::max_listen_connections);
  port_ = state_->acceptor.local_endpoint().port();
  state_->port = port_;
}

HttpServer::~HttpServer() {
  shutdown();
  server_close();
}

void HttpServer::serve_forever() {
  serving_ = true;
  try {
    if (state_->acceptor.is_open()) {
      accept_next(state_);
      state_->io.run();
      std::unique_lock lock(state_->answering_mutex);
      state_->answering_cv.wait_for(lock, std::chrono::seconds(5), [&] { return state_->answering == 0; });
    }
  } catch (...) {
    serving_ = false;
    throw;
  }
  serving_ = false;
}

void HttpServer::shutdown() { state_->io.stop(); }

void HttpServer::server_close() {
  // The acceptor belongs to the io thread while it runs; close it there, or here once it stopped.
  boost::system::error_code ec;
  if (serving_) {
    asio::post(state_->io, [st = state_] {
      boost::system::error_code e;
      st->acceptor.close(e);
    });
  } else {
    state_->acceptor.close(ec);
  }
}

}  // namespace zelvor
