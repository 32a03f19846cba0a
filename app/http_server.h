#pragma once
// The loopback HTTP/1.0 server of the page: one request per connection. One io thread reads every request
// within its deadline; complete requests run on a few handler threads. It serves one page (GET of "/?k=" +
// token) and the JSON actions (POST "/" + name), and refuses the rest.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zelvor {

// The action dispatcher: the reply object, or an exception carrying the user's sentence.
using Dispatcher = std::function<nlohmann::ordered_json(const std::string& name, const nlohmann::json& body)>;

struct HandlerConfig {
  std::string token;           // the page token, required as the page query and as X-Key
  std::filesystem::path here;  // the folder that holds ui.html
  Dispatcher action;           // called on the request's thread
  // A saved-data value by key (null when missing); read for the page's theme and guide placeholders.
  std::function<nlohmann::json(const std::string& key)> saved_value;
  std::size_t max_body = 5000000;  // never more body bytes are read, whatever Content-Length says
  // A connection that has not sent its whole request by then is closed (and one that does not take its
  // reply by then once more). None: request_deadline().
  std::optional<std::chrono::milliseconds> request_deadline;
  // Open connections at most; further ones wait in the listen queue until one ends.
  std::size_t max_connections = 512;
  std::size_t handler_threads = 16;  // at most this many actions run at once
};

// 10 s, or the milliseconds in ZELVOR_TEST_REQUEST_DEADLINE_MS, which only tests set.
std::chrono::milliseconds request_deadline();

// The JSON text of a reply: plain ASCII (\u escapes, invalid UTF-8 replaced), shortest round-trip numbers.
std::string reply_json(const nlohmann::ordered_json& data);
// The body of a whole JSON reply with its status line and exactly three headers.
std::string reply_bytes(int code, const nlohmann::ordered_json& data,
                        const std::string& kind = "application/json");
// The system the program runs on, as the page's __PLATFORM__ placeholder names it (it shows the Windows
// set-up only on Windows).
#ifdef _WIN32
inline constexpr const char* PAGE_PLATFORM = "windows";
#else
inline constexpr const char* PAGE_PLATFORM = "linux";
#endif
// The page text with its placeholders filled.
std::string fill_page(std::string page, const std::string& token, const nlohmann::json& theme,
                      const nlohmann::json& guide_seen);
// Constant-time text comparison (the time does not depend on where the first difference lies).
bool same_key(const std::string& a, const std::string& b);

class HttpServer {
 public:
  // Binds and listens at once; fails when the address cannot be bound.
  HttpServer(HandlerConfig config, const std::string& address = "127.0.0.1", std::uint16_t port = 0);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Accepts and serves connections until shutdown().
  void serve_forever();
  // Ends serve_forever (from any thread, also before it started); returns at once.
  void shutdown();
  // Releases the listening socket.
  void server_close();
  // True while serve_forever runs.
  bool serving() const { return serving_.load(); }

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
  std::atomic<bool> serving_{false};
};

}  // namespace zelvor
