#pragma once
// A raw HTTP client for tests: sends exact bytes to 127.0.0.1 and reads the whole answer until the
// server closes, with a time limit on every wait.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace zelvor::testing {

struct RawReply {
  bool answered = false;  // any bytes came back
  bool closed = false;    // the server ended the connection (rather than the time limit)
  int status = 0;         // 0 when the status line could not be read
  std::string status_line;
  std::string head;                                 // the header block as sent (without the status line)
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::size_t header_count() const { return headers.size(); }
  std::string header(const std::string& lower_name) const;
};

// Sends `request` to 127.0.0.1:port and reads until the server closes (or `limit` passes);
// `half_close` ends the sending side once the request is out.
RawReply raw_request(std::uint16_t port, const std::string& request,
                     std::chrono::milliseconds limit = std::chrono::seconds(30), bool half_close = false);

// A connection that sends `start` (for example half a request) and then neither sends more nor closes.
class StalledClient {
 public:
  StalledClient(std::uint16_t port, const std::string& start);
  ~StalledClient();
  StalledClient(const StalledClient&) = delete;
  StalledClient& operator=(const StalledClient&) = delete;
  bool connected() const { return fd_ >= 0; }
  // True once the server has closed the connection (anything it sent first is skipped); false when `limit`
  // passes first.
  bool closed_by_server(std::chrono::milliseconds limit);
  // Sends `more` of the request; false when the connection cannot take it.
  bool send(const std::string& more);
  // Everything the server sends until it closes the connection (or `limit` passes), parsed as a reply.
  RawReply reply(std::chrono::milliseconds limit);

 private:
  int fd_ = -1;
};

// A well-formed POST with the given Host, X-Key (omitted when empty) and body.
std::string post_request(const std::string& target, std::uint16_t port, const std::string& key,
                         const std::string& body);
// A GET with Host 127.0.0.1:port.
std::string get_request(const std::string& target, std::uint16_t port);

// The port and the key of a page address, "http://127.0.0.1:<port>/?k=<key>".
std::uint16_t page_port(const std::string& url);
std::string page_key(const std::string& url);

}  // namespace zelvor::testing
