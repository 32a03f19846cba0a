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

EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("key generation failed");
  return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("extension failed");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca, long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* self_or_issuer = issuer ? issuer : cert;
  if (ca) {
    add_ext(cert, self_or_issuer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, self_or_issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert, self_or_issuer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert, self_or_issuer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert, self_or_issuer, NID_subject_alt_name, "IP:127.0.0.1");
    add_ext(cert, self_or_issuer, NID_ext_key_usage, "serverAuth");
    add_ext(cert, self_or_issuer, NID_authority_key_identifier, "keyid");
  }
  if (!X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256())) throw std::runtime_error("signing failed");
  return cert;
}

void write_pem(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write " + path);
  PEM_write_X509(f, cert);
  std::fclose(f);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

FakeHttpsServer::FakeHttpsServer(bool trusted) {
  // A client that hangs up early must not end the test program.
  testing::ignore_broken_pipes();
  dir_ = testing::make_temp_folder("zelvor-https").string();
  ca_file_ = dir_ + "/ca.pem";

  EVP_PKEY* ca_key = new_key();
  X509* ca = make_cert(ca_key, "Zelvor Test CA", nullptr, nullptr, true, 1);
  write_pem(ca_file_, ca);
  EVP_PKEY* other_key = nullptr;
  X509* other = nullptr;
  X509* signer = ca;
  EVP_PKEY* signer_key = ca_key;
  if (!trusted) {
    other_key = new_key();
    other = make_cert(other_key, "Unknown Test CA", nullptr, nullptr, true, 2);
    signer = other;
    signer_key = other_key;
  }
  EVP_PKEY* key = new_key();
  X509* cert = make_cert(key, "127.0.0.1", signer, signer_key, false, 3);

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  ctx_ = ctx;
  X509_free(cert);
  EVP_PKEY_free(key);
  X509_free(ca);
  EVP_PKEY_free(ca_key);
  if (other) X509_free(other);
  if (other_key) EVP_PKEY_free(other_key);

  io::start_sockets();
  listen_fd_ = io::open_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("bind failed");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { loop(); });
}

FakeHttpsServer::~FakeHttpsServer() {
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
    if (SSL_accept(ssl) != 1) throw std::runtime_error("handshake");
    std::string in;
    char buf[16384];
    size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0 || in.size() > (1u << 20)) throw std::runtime_error("read");
      in.append(buf, static_cast<size_t>(n));
    }
    SeenRequest req;
    std::string head = in.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        req.headers[lower(line.substr(0, colon))] = value;
      }
      pos = e + 2;
    }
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
    while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: " + reply.content_type +
                      "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    out += reply.cut ? reply.body.substr(0, reply.body.size() / 2) : reply.body;
    size_t sent = 0;
    while (sent < out.size()) {
      int n = SSL_write(ssl, out.data() + sent, static_cast<int>(std::min<size_t>(out.size() - sent, 1 << 20)));
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    if (!reply.cut) SSL_shutdown(ssl);
  } catch (...) {
  }
  if (ssl) SSL_free(ssl);
  io::close_socket(fd);
}

}  // namespace zelvor::fakes
