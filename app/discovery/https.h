#pragma once
// One HTTPS request through libcurl with certificate checks, for the tool download and the web service.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zelvor::discovery {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::map<std::string, std::string> headers;
  std::optional<std::string> body;  // sent as is (POST); none: no data
  std::chrono::milliseconds limit{10'000};  // on connecting and on each wait for data
  std::size_t max_bytes = 0;                // 0: no cap; else the body is cut at this many bytes
  bool follow_redirects = false;
  std::string ca_file;  // extra trust anchors instead of the system's (tests); empty: the system's
  // Set: the body goes here piece by piece instead of into the answer (large downloads); a failure of it
  // ends the transfer and passes through, and an error status (400 and up) fails with HTTPError before any
  // of its body arrives.
  std::function<void(std::string_view bytes)> on_body;
};

struct HttpAnswer {
  long status = 0;
  std::string body;
  bool cut = false;  // the body reached max_bytes and the rest was not read
};

// Sends the request; any status comes back as an answer. Fails with ConnectionError (no connection, name
// not resolved, TLS failure, dropped connection) or TimeoutError, each with libcurl's text.
HttpAnswer https_request(const HttpRequest& request);

}  // namespace zelvor::discovery
