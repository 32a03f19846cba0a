/*
 * Runs an HTTPS server inside the test program that serves one request per connection. The
 * constructor prepares certificates, TLS context and listening socket, then starts an accept
 * thread, which hands each connection to a worker thread. A worker reads the request, records it,
 * picks the canned reply by exact path and sends it as the reply demands: late, cut short, byte by
 * byte or with a pause. Routes and recorded requests are shared with the test under one mutex, and
 * the stop flag shortens the deliberate delays at destruction.
 */
#include "tests/fakes/lib/fake_https.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "ios/io/socket_os.h"
#include "tests/fakes/lib/os.h"

namespace zelvor::fakes {

namespace io = ios::io;

namespace {

// The identity's certificate and key, from their PEM texts, as what the server presents.
void use_identity(SSL_CTX* ctx, const Identity& id) {
  // Memory BIOs read the strings of `id` in place, without a copy, so they must not outlive it.
  BIO* cert_bio = BIO_new_mem_buf(id.certificate_pem.data(), static_cast<int>(id.certificate_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(id.private_key_pem.data(), static_cast<int>(id.private_key_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  bool ok = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  // The context holds its own references by now, so these are released on success and failure
  // alike, before the throw. The free functions accept null.
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  if (!ok) throw std::runtime_error("cannot use the test certificate");
}

std::string lower(std::string s) {
  // A negative char passed to tolower is undefined behaviour, hence the cast to unsigned first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

FakeHttpsServer::FakeHttpsServer(bool trusted) {
  // A client that hangs up early must not end the test program.
  testing::ignore_broken_pipes();
  dir_ = testing::make_temp_folder("zelvor-https").string();
  ca_file_ = dir_ + "/ca.pem";

  TestCa ca = make_test_ca();
  testing::write_file(ca_file_, ca.ca_certificate_pem);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ctx_ = ctx;
  // ca_file_ holds `ca` in both cases. For an untrusted server the identity comes from a second,
  // unrelated authority, so a client checking against ca_file() refuses it.
  use_identity(ctx, trusted ? ca.server : make_test_ca("Unknown Test CA").server);

  io::start_sockets();
  listen_fd_ = io::open_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("bind failed");
  // Port 0 was bound, so the system picked a free port, which base() needs.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { loop(); });
}

FakeHttpsServer::~FakeHttpsServer() {
  // The order matters: the accept thread is the one that adds to workers_, so it ends before that
  // list is walked, and the context is freed only when no worker can still use it.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  io::close_socket(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string FakeHttpsServer::base() const { return "https://127.0.0.1:" + std::to_string(port_); }

void FakeHttpsServer::route(const std::string& path, FakeReply reply) {
  std::lock_guard lock(mutex_);
  // Replaces an earlier reply for the same path. A request already looked up keeps its own copy of
  // the old one.
  routes_[path] = std::move(reply);
}

std::vector<SeenRequest> FakeHttpsServer::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

void FakeHttpsServer::loop() {
  try {
    while (!stop_) {
      io::SocketWait w{listen_fd_, io::CAN_READ, 0};
      if (io::wait_sockets(&w, 1, 50) <= 0) continue;
      int fd = io::accept_socket(listen_fd_);
      if (fd == io::NO_SOCKET) continue;
        // A client that stops talking ends its worker within seconds.
#ifdef _WIN32
      DWORD tv = 5000;
      // Windows takes these timeouts as milliseconds in a DWORD, other systems as a timeval; both
      // branches give five seconds.
      const char* opt = reinterpret_cast<const char*>(&tv);
#else
      timeval tv{5, 0};
      const void* opt = &tv;
#endif
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, opt, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, opt, sizeof tv);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  } catch (...) {
  }
}

void FakeHttpsServer::serve(int fd) {
  SSL* ssl = nullptr;
  try {
    ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    // A client that rejects the certificate ends here, so it leaves no entry in requests().
    if (SSL_accept(ssl) != 1) throw std::runtime_error("handshake");
    std::string in;
    char buf[16384];
    size_t head_end;
    // Reads until the blank line that ends the head. A TLS read may already bring part of the
    // body, which stays in `in` for later. More than 1 MiB without that line ends the connection.
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0 || in.size() > (1u << 20)) throw std::runtime_error("read");
      in.append(buf, static_cast<size_t>(n));
    }
    SeenRequest req;
    std::string head = in.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    // The path lies between the first and last blank: for "GET /v1/x HTTP/1.1" these are at 3 and
    // 9, giving five characters from 4, "/v1/x". A query string stays in the path and so takes
    // part in the route lookup.
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      // The last header has no line end of its own, as the head was cut before the blank line. It
      // runs to the end, and pos then passes the end and stops the loop.
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        // A value of blanks only becomes empty, since npos erases everything. A repeated header
        // keeps its last value.
        value.erase(0, value.find_first_not_of(' '));
        req.headers[lower(line.substr(0, colon))] = value;
      }
      pos = e + 2;
    }
    // Without a Content-Length the body is just what arrived together with the head.
    size_t want = 0;
    if (req.headers.count("content-length")) {
      req.has_body_length = true;
      want = std::stoul(req.headers["content-length"]);
    }
    std::string body = in.substr(head_end + 4);
    while (body.size() < want) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("read");
      body.append(buf, static_cast<size_t>(n));
    }
    req.body = body;
    FakeReply reply;
    bool known = false;
    {
      // Recorded before the delay, so a test can see a request whose answer is still held back.
      // The reply is copied, so the lock is free while sending.
      std::lock_guard lock(mutex_);
      seen_.push_back(req);
      auto it = routes_.find(req.path);
      if (it != routes_.end()) {
        reply = it->second;
        known = true;
      }
    }
    if (!known) {
      reply.status = 404;
      reply.body = "<html>not found</html>";
      reply.content_type = "text/html";
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(reply.delay);
    while (!stop_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The announced length is that of the whole body even when it is cut: a body of 10 bytes then
    // announces 10 and sends 5.
    std::string out =
        "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: " + reply.content_type +
        "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    out += reply.cut ? reply.body.substr(0, reply.body.size() / 2) : reply.body;
    if (reply.drip > 0) {
      // The head at once, then the body one byte at a time.
      std::size_t head = out.size() - reply.body.size();
      if (SSL_write(ssl, out.data(), static_cast<int>(head)) <= 0) throw std::runtime_error("write");
      for (std::size_t i = head; i < out.size() && !stop_; ++i) {
        // The pause comes once half the body is out: with a head of 100 bytes and a body of 10 it
        // falls before index 105, after five bytes.
        if (reply.stall > 0 && i == head + reply.body.size() / 2) {
          auto quiet_until = std::chrono::steady_clock::now() + std::chrono::duration<double>(reply.stall);
          while (!stop_ && std::chrono::steady_clock::now() < quiet_until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(reply.drip));
        if (SSL_write(ssl, out.data() + i, 1) <= 0) throw std::runtime_error("write");
      }
      // Leaves nothing for the send loop below.
      out.clear();
    }
    size_t sent = 0;
    while (sent < out.size()) {
      int n =
          SSL_write(ssl, out.data() + sent, static_cast<int>(std::min<size_t>(out.size() - sent, 1 << 20)));
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    // Without the TLS close notice, a client sees a cut reply as a broken connection rather than
    // an orderly end.
    if (!reply.cut) SSL_shutdown(ssl);
  } catch (...) {
  }
  // SSL_set_fd leaves ownership of the socket with the caller, so freeing the TLS object does not
  // close it.
  if (ssl) SSL_free(ssl);
  io::close_socket(fd);
}

}  // namespace zelvor::fakes
