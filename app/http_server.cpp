// Our own small HTTP/1.0 reader on Boost.Asio: the page protocol fixes the status line and the exact
// headers, and a general HTTP library would add keep-alive, headers and limits of its own.
#include "app/http_server.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#endif

#include "app/handler_pool.h"
#include "platform/json_text.h"
#include "platform/text.h"
#include "platform/error.h"
#include "platform/outside_json.h"
#include "platform/environment.h"
#include "platform/paths.h"

namespace zelvor {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t LINE_LIMIT = 65536;  // request line or one header line
constexpr std::size_t HEADER_LIMIT = 100;  // header lines, continuation lines included
// The whole request head: request line, header lines, continuation lines and their line ends. Whatever a
// client sends, one connection never holds more of its head than this (and a body of at most max_body).
constexpr std::size_t HEAD_LIMIT = 65536;
// An error text may quote the request (the parser's last token, a header): never more than this many bytes
// of it go back in a reply.
constexpr std::size_t ERROR_TEXT_LIMIT = 400;

const char* reason(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 414:
      return "Request-URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    default:
      return "Error";
  }
}

// A request that is not valid HTTP: answered with a short plain reply, never reaching the handler.
struct BadRequest {
  int code;
  std::string text;
};

// `text` cut to at most ERROR_TEXT_LIMIT bytes, on a UTF-8 character boundary, with "..." when cut.
std::string cut_error_text(std::string text) {
  if (text.size() <= ERROR_TEXT_LIMIT) return text;
  std::size_t end = ERROR_TEXT_LIMIT;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text + "...";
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

// One parsed request, handed from the io thread to a handler thread.
struct Request {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::exception_ptr body_failure;  // a Content-Length that is not a number: a 400 from the action path

  // The first header of this name (matched without regard to case), or none.
  const std::string* header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return &v;
    return nullptr;
  }
};

std::string plain_reply(int code, const std::string& text, bool with_body) {
  std::string body = with_body ? text + "\n" : "";
  return "HTTP/1.0 " + std::to_string(code) + " " + reason(code) + "\r\n" +
         "Content-Type: text/plain; charset=utf-8\r\n" + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Runs one complete request on a handler thread: the reply bytes, or none (close without a reply).
class Handler {
 public:
  Handler(const HandlerConfig& config, std::uint16_t port, Request& request)
      : config_(config), port_(port), rq_(request) {}

  std::optional<std::string> run() {
    // A target that begins with two or more "/" is reduced to begin with one.
    std::string& target = rq_.target;
    if (target.size() >= 2 && target[0] == '/' && target[1] == '/') {
      auto first = target.find_first_not_of('/');
      target = "/" + (first == std::string::npos ? std::string() : target.substr(first));
    }
    if (rq_.method == "GET") return do_get();
    if (rq_.method == "POST") return do_post();
    return plain_reply(501, "Unsupported method.", rq_.method != "HEAD");
  }

 private:
  const HandlerConfig& config_;
  std::uint16_t port_;
  Request& rq_;

  std::string do_get() {
    if (!local(config_, port_, rq_) || rq_.target != "/?k=" + config_.token)
      return reply_bytes(403, {{"error", "Forbidden"}});
    std::ifstream in(config_.here / "ui.html", std::ios::binary);
    if (!in)
      throw runtime_error("Cannot read the page file " + platform::path_to_utf8(config_.here / "ui.html") +
                          ".");
    std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    nlohmann::json theme, guide;
    if (config_.saved_value) {
      theme = config_.saved_value("theme");
      guide = config_.saved_value("guide_seen");
    }
    // No Content-Length: the end of the page is the end of the connection.
    return "HTTP/1.0 200 OK\r\n"
           "Content-Type: text/html; charset=utf-8\r\n"
           "Referrer-Policy: origin\r\n"
           "Cache-Control: no-store\r\n\r\n" +
           fill_page(std::move(page), config_.token, theme, guide);
  }

  std::string do_post() {
    if (!authorized(config_, port_, rq_)) return reply_bytes(403, {{"error", "Forbidden"}});
    nlohmann::ordered_json result;
    try {
      if (rq_.body_failure) std::rethrow_exception(rq_.body_failure);
      nlohmann::json parsed;
      try {
        parsed = parse_outside_json(rq_.body.empty() ? std::string_view("{}") : std::string_view(rq_.body));
      } catch (const nlohmann::json::parse_error& e) {
        throw value_error(json_error_text(e));
      }
      std::string name = rq_.target;
      auto b = name.find_first_not_of('/');
      name = b == std::string::npos ? std::string() : name.substr(b, name.find_last_not_of('/') - b + 1);
      if (!config_.action) throw runtime_error("Unknown action.");
      result = config_.action(name, parsed);
    } catch (...) {
      auto e = std::current_exception();
      std::string text = message_of(e);
      if (text.empty()) text = kind_name(e);
      return reply_bytes(400, {{"error", cut_error_text(std::move(text))}});
    }
    return reply_bytes(200, result);
  }

 public:
  static bool local(const HandlerConfig&, std::uint16_t port, const Request& rq) {
    const std::string* host = rq.header("host");
    return host && *host == "127.0.0.1:" + std::to_string(port);
  }
  static bool authorized(const HandlerConfig& config, std::uint16_t port, const Request& rq) {
    const std::string* key = rq.header("x-key");
    return local(config, port, rq) && same_key(key ? *key : std::string(), config.token);
  }
};

}  // namespace

namespace {
class Connection;
}  // namespace

struct HttpServer::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  HandlerConfig config;
  std::uint16_t port = 0;
  std::chrono::milliseconds deadline{10000};  // for reading a whole request, and for writing its reply
  std::unique_ptr<HandlerPool> pool;
  // Only the io thread touches these.
  std::size_t open = 0;  // connections not yet closed
  bool accepting = false;
  // The open connections that have not completed their request, oldest first. At the cap the oldest of
  // them makes way for a new connection, so that stalled ones never keep a working page waiting.
  std::list<Connection*> reading;
  // Actions that stopped the server (Quit) and have not written their reply yet: serve_forever waits for
  // that first write (briefly), so that the reply goes out before the program goes on to end. Other actions
  // under way are not waited for.
  std::mutex answering_mutex;
  std::condition_variable answering_cv;
  int answering = 0;
};

namespace {
// The request that this handler thread runs: its server, and whether its action stopped that server.
thread_local HttpServer::State* t_serving = nullptr;
thread_local bool t_stopped_it = false;
}  // namespace

namespace {

void accept_next(const std::shared_ptr<HttpServer::State>& state);

// Asio opens sockets inheritable; a program started by any other means than our own launcher (which
// passes the standard streams only) would keep a connection open after the server closed it.
void not_inherited(tcp::socket::native_handle_type fd) {
#ifndef _WIN32
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#else
  (void)fd;  // every child gets an explicit inheritance list on Windows
#endif
}

// One connection, driven on the io thread: the request is read within the deadline (a client that never
// completes it is closed then), handled on the pool, and the reply written back within a deadline too.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // The state outlives every handler that runs (the io thread and the pool stop first); only the end of a
  // connection during the server's own destruction finds it gone.
  Connection(const std::shared_ptr<HttpServer::State>& state, tcp::socket socket)
      : weak_(state), st_(state.get()), sock_(std::move(socket)), timer_(st_->io) {
    ++st_->open;
    reading_at_ = st_->reading.insert(st_->reading.end(), this);
    in_reading_ = true;
  }
  ~Connection() {
    boost::system::error_code ec;
    sock_.close(ec);
    auto st = weak_.lock();
    if (!st) return;  // the server's own end: its lists are gone
    done_reading();
    if (!closed_) --st->open;
    if (!st->accepting && !st->io.stopped() && st->acceptor.is_open()) accept_next(st);
  }

  void start() {
    arm(st_->deadline);
    read_more();
  }

  // Closed to let a newer connection in (it has not completed its request).
  void make_way() { close(); }

 private:
  enum class Phase { RequestLine, Headers, Body, Handling, Replying, Closing };

  std::weak_ptr<HttpServer::State> weak_;
  HttpServer::State* st_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  std::array<char, 16384> chunk_;
  std::string buf_;
  bool eof_ = false;
  Phase phase_ = Phase::RequestLine;
  std::size_t head_bytes_ = 0;
  std::size_t header_lines_ = 0;
  std::list<Connection*>::iterator reading_at_;
  bool in_reading_ = false;
  bool closed_ = false;
  Request rq_;
  std::size_t want_ = 0;
  std::string reply_;
  std::chrono::steady_clock::time_point drain_until_;
  std::size_t drained_ = 0;
  bool send_ended_ = false;  // the sending side is shut down

  // Past the deadline the socket is closed, which ends whatever read or write is pending.
  void arm(std::chrono::steady_clock::duration limit) {
    timer_.expires_after(limit);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec != asio::error::operation_aborted) self->close();
    });
  }

  void close() {
    phase_ = Phase::Closing;
    boost::system::error_code ec;
    timer_.cancel();
    sock_.close(ec);
    done_reading();
    if (!closed_) {
      closed_ = true;
      --st_->open;
    }
  }

  // The request is complete (or the connection ends): it no longer counts as reading.
  void done_reading() {
    if (!in_reading_) return;
    st_->reading.erase(reading_at_);
    in_reading_ = false;
  }

  // Runs one step on the io thread. A failure in it (running out of memory, say) ends this connection
  // only: the server goes on serving the others.
  template <class Step>
  void guarded(Step&& step) {
    try {
      step();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Request failed: %s %s\n", kind_name(e).c_str(), e.what());
      std::fflush(stderr);
      close();
    } catch (...) {
      close();
    }
  }

  void read_more() {
    sock_.async_read_some(asio::buffer(chunk_),
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                            if (self->phase_ == Phase::Closing) return;
                            self->guarded([&] {
                              if (ec || n == 0) {  // the end of input, or a failure that ends it
                                self->eof_ = true;
                              } else {
                                self->buf_.append(self->chunk_.data(), n);
                              }
                              self->advance();
                            });
                          });
  }

  // A line of the head was read: it counts against the head's size.
  void count_head(std::size_t bytes) {
    head_bytes_ += bytes;
    if (head_bytes_ > HEAD_LIMIT) throw BadRequest{431, "Request header fields too large."};
  }

  // One line (with its end) from the buffer; none when more input is needed, or at the end of input with
  // nothing buffered (`ended`).
  std::optional<std::string> next_line(int too_long_code, bool& ended) {
    ended = false;
    auto nl = buf_.find('\n');
    if (nl != std::string::npos) {
      if (nl > LINE_LIMIT) throw BadRequest{too_long_code, "Line too long."};
      std::string line = buf_.substr(0, nl + 1);
      buf_.erase(0, nl + 1);
      return line;
    }
    if (buf_.size() > LINE_LIMIT) throw BadRequest{too_long_code, "Line too long."};
    if (!eof_) return std::nullopt;
    if (buf_.empty()) {
      ended = true;
      return std::nullopt;
    }
    std::string line = std::move(buf_);
    buf_.clear();
    return line;
  }

  void advance() {
    try {
      bool ended = false;
      if (phase_ == Phase::RequestLine) {
        auto line = next_line(414, ended);
        if (ended) return close();  // the client closed without a request
        if (!line) return read_more();
        count_head(line->size());
        std::string bare = trim_ascii(*line, "\r\n");
        if (bare.empty()) return close();
        parse_request_line(bare);
        phase_ = Phase::Headers;
      }
      while (phase_ == Phase::Headers) {
        auto line = next_line(431, ended);
        if (!line && !ended) return read_more();
        if (line) count_head(line->size());
        std::string bare = ended ? std::string() : trim_ascii(*line, "\r\n");
        if (bare.empty()) {  // the end of the headers (or of the input)
          headers_done();
          break;
        }
        if (++header_lines_ > HEADER_LIMIT) throw BadRequest{431, "Too many headers."};
        if (bare[0] == ' ' || bare[0] == '\t') {  // a folded continuation line joins the previous header
          if (!rq_.headers.empty()) rq_.headers.back().second += " " + trim_ascii(bare);
          continue;
        }
        auto colon = bare.find(':');
        if (colon == std::string::npos || colon == 0) throw BadRequest{400, "Bad header line."};
        rq_.headers.emplace_back(ascii_lower(bare.substr(0, colon)),
                                 trim_ascii(bare.substr(colon + 1), " \t"));
      }
      if (phase_ == Phase::Body) {
        if (buf_.size() < want_ && !eof_) return read_more();
        rq_.body = buf_.substr(0, std::min(want_, buf_.size()));
        buf_.erase(0, rq_.body.size());
        phase_ = Phase::Handling;
      }
      if (phase_ == Phase::Handling) handle();
    } catch (const BadRequest& bad) {
      respond(plain_reply(bad.code, bad.text, true));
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
    rq_.method = words[0];
    rq_.target = words[1];
  }

  // Only an accepted POST has a body to read; a refused one is answered without reading it.
  void headers_done() {
    phase_ = Phase::Handling;
    if (rq_.method != "POST" || !Handler::authorized(st_->config, st_->port, rq_)) return;
    try {
      const std::string* length_header = rq_.header("content-length");
      long long length = length_header ? content_length(*length_header) : 0;
      want_ = length <= 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(length), st_->config.max_body);
      phase_ = Phase::Body;
    } catch (...) {
      rq_.body_failure = std::current_exception();
    }
  }

  // The request is complete: no more deadline while the action runs on the pool.
  void handle() {
    timer_.cancel();
    done_reading();
    auto job = [self = shared_from_this()]() mutable {
      std::optional<std::string> reply;
      t_serving = self->st_;
      t_stopped_it = false;
      try {
        reply = Handler(self->st_->config, self->st_->port, self->rq_).run();
      } catch (const std::exception& e) {
        // A failure outside the action (page file unreadable): no reply, one report line.
        std::fprintf(stderr, "Request failed: %s %s\n", kind_name(e).c_str(), e.what());
        std::fflush(stderr);
      } catch (...) {
        std::fprintf(stderr, "Request failed.\n");
        std::fflush(stderr);
      }
      // What the socket takes at once goes out from here, so that a reply is sent even when the action
      // stops the server (Quit). The connection then moves back to the io thread whole, so that it also
      // ends there.
      std::size_t sent = reply ? self->send_now(*reply) : 0;
      // A reply sent whole ends here too: after Quit the io thread may never run this connection again,
      // and the client must still see the end of the reply rather than wait for its own time limit.
      if (reply && sent == reply->size()) self->end_sending();
      t_serving = nullptr;
      if (t_stopped_it) {
        {
          std::lock_guard lock(self->st_->answering_mutex);
          --self->st_->answering;
        }
        self->st_->answering_cv.notify_all();
      }
      auto& io = self->st_->io;
      asio::post(io, [self = std::move(self), reply = std::move(reply), sent]() mutable {
        if (self->phase_ == Phase::Closing) return;
        self->guarded([&] {
          if (reply)
            self->respond(std::move(*reply), sent);
          else
            self->close();
        });
      });
    };
    st_->pool->post(std::move(job));
  }

  // Writes without waiting as much of `bytes` as the socket takes (a handler thread, while the io thread
  // leaves the connection alone).
  std::size_t send_now(const std::string& bytes) {
    boost::system::error_code ec;
    sock_.non_blocking(true, ec);
    std::size_t sent = 0;
    while (!ec && sent < bytes.size())
      sent += sock_.write_some(asio::buffer(bytes.data() + sent, bytes.size() - sent), ec);
    return sent;  // a failure shows again on the io thread's write
  }

  // Shuts down the sending side once; true when it is (or already was) shut down.
  bool end_sending() {
    if (send_ended_) return true;
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    send_ended_ = !ec;
    return send_ended_;
  }

  void respond(std::string bytes, std::size_t sent = 0) {
    phase_ = Phase::Replying;
    reply_ = std::move(bytes);
    timer_.cancel();
    arm(st_->deadline);
    asio::async_write(sock_, asio::buffer(reply_.data() + sent, reply_.size() - sent),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                        if (self->phase_ == Phase::Closing) return;
                        if (ec) return self->close();
                        self->guarded([&] { self->linger(); });
                      });
  }

  // Half-closes and reads what the client still sends (bounded), so that unread request bytes do not
  // turn the close into a reset that would destroy the reply before the client reads it.
  void linger() {
    if (!end_sending()) return close();
    drain_until_ = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    drain();
  }

  void drain() {
    // Two quiet seconds, the end of input, 64 MiB or ten seconds in all end it.
    timer_.cancel();
    arm(std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(2),
                                                      drain_until_ - std::chrono::steady_clock::now()));
    sock_.async_read_some(asio::buffer(chunk_),
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                            if (self->phase_ == Phase::Closing) return;
                            self->drained_ += n;
                            if (ec || n == 0 || self->drained_ >= (64u << 20) ||
                                std::chrono::steady_clock::now() >= self->drain_until_)
                              return self->close();
                            self->guarded([&] { self->drain(); });
                          });
  }
};

void accept_next(const std::shared_ptr<HttpServer::State>& state) {
  // At the cap a new connection is still taken while an open one has not completed its request (that one
  // makes way for it); when every open one has, new ones wait in the listen queue until one ends.
  if (state->open >= state->config.max_connections && state->reading.empty()) {
    state->accepting = false;
    return;
  }
  state->accepting = true;
  std::weak_ptr<HttpServer::State> weak = state;
  state->acceptor.async_accept([weak](boost::system::error_code ec, tcp::socket socket) {
    auto st = weak.lock();
    if (!st) return;
    st->accepting = false;
    if (ec == asio::error::operation_aborted || !st->acceptor.is_open()) return;
    if (!ec) {
      not_inherited(socket.native_handle());
      if (st->open >= st->config.max_connections && !st->reading.empty()) st->reading.front()->make_way();
      std::make_shared<Connection>(st, std::move(socket))->start();
      accept_next(st);
    } else {
      // Out of descriptors: the oldest connection without a whole request gives its own back.
      if (ec == asio::error::no_descriptors && !st->reading.empty()) st->reading.front()->make_way();
      // Try again a little later without blocking the io thread.
      auto wait = std::make_shared<asio::steady_timer>(st->io, std::chrono::milliseconds(10));
      wait->async_wait([weak, wait](boost::system::error_code) {
        if (auto again = weak.lock(); again && again->acceptor.is_open() && !again->accepting)
          accept_next(again);
      });
    }
  });
}

}  // namespace

std::string reply_json(const nlohmann::ordered_json& data) { return json_text(data); }

std::chrono::milliseconds request_deadline() {
  // Tests shorten the deadline so that they need not wait for it.
  if (auto env = platform::environment_variable("ZELVOR_TEST_REQUEST_DEADLINE_MS"); env && !env->empty()) {
    char* end = nullptr;
    long ms = std::strtol(env->c_str(), &end, 10);
    if (end && *end == '\0' && ms > 0 && ms <= 600000) return std::chrono::milliseconds(ms);
  }
  return std::chrono::seconds(10);
}

std::string reply_bytes(int code, const nlohmann::ordered_json& data, const std::string& kind) {
  std::string body = reply_json(data);
  return "HTTP/1.0 " + std::to_string(code) + " " + reason(code) + "\r\n" + "Content-Type: " + kind +
         "; charset=utf-8\r\n" + "Content-Length: " + std::to_string(body.size()) + "\r\n" +
         "Cache-Control: no-store\r\n\r\n" + body;
}

namespace {
void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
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
  state_->deadline = state_->config.request_deadline.value_or(request_deadline());
  state_->pool = std::make_unique<HandlerPool>(state_->config.handler_threads);
}

HttpServer::~HttpServer() {
  shutdown();
  server_close();
  state_->pool->stop();
}

void HttpServer::serve_forever() {
  serving_ = true;
  try {
    if (state_->acceptor.is_open()) {
      // Runs until shutdown, also while every open connection waits for its handler.
      auto work = asio::make_work_guard(state_->io);
      accept_next(state_);
      // A handler's failure that escaped its own connection (running out of memory while accepting, say)
      // ends only the work of that handler; serving goes on until shutdown.
      for (;;) {
        try {
          state_->io.run();
          break;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "Request failed: %s %s\n", kind_name(e).c_str(), e.what());
          std::fflush(stderr);
        }
      }
      std::unique_lock lock(state_->answering_mutex);
      state_->answering_cv.wait_for(lock, std::chrono::seconds(5), [&] { return state_->answering == 0; });
    }
  } catch (...) {
    serving_ = false;
    throw;
  }
  serving_ = false;
}

void HttpServer::shutdown() {
  // Asked by an action of this server (Quit): serving ends once its reply is written.
  if (t_serving == state_.get() && !t_stopped_it) {
    t_stopped_it = true;
    std::lock_guard lock(state_->answering_mutex);
    ++state_->answering;
  }
  state_->io.stop();
}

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
