#pragma once
// A small HTTPS server on 127.0.0.1 for download and web-service tests. Its certificate authority is made
// afresh by OpenSSL when the server starts; clients trust it through ca_file(). Nothing leaves loopback.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/lib/files.h"
#include "tests/fakes/lib/ios_fake_ca.h"

namespace zelvor::fakes {

struct FakeReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  double delay = 0;  // seconds before anything is sent (bounded by the server's life)
  bool cut = false;  // announce the whole length, send half the body, then close
  double drip = 0;   // seconds between the body's bytes, sent one at a time (a slow but steady answer)
  double stall = 0;  // with drip: seconds of silence once half the body is sent (a link that stops)
};

struct SeenRequest {
  std::string method, path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool has_body_length = false;  // a Content-Length header was sent
};

class FakeHttpsServer {
 public:
  // `trusted`: false serves a certificate from an authority that ca_file() does not hold.
  explicit FakeHttpsServer(bool trusted = true);
  ~FakeHttpsServer();
  FakeHttpsServer(const FakeHttpsServer&) = delete;
  FakeHttpsServer& operator=(const FakeHttpsServer&) = delete;

  std::string base() const;  // "https://127.0.0.1:<port>"
  const std::string& ca_file() const { return ca_file_; }
  void route(const std::string& path, FakeReply reply);
  std::vector<SeenRequest> requests() const;

 private:
  void loop();
  void serve(int fd);
  int listen_fd_ = -1;
  int port_ = 0;
  zelvor::testing::TempFolder folder_;
  std::string dir_ = folder_.path().string(), ca_file_;
  void* ctx_ = nullptr;  // SSL_CTX
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<std::string, FakeReply> routes_;
  std::vector<SeenRequest> seen_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

}  // namespace zelvor::fakes
