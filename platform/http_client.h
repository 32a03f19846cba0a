#pragma once
// One HTTP(S) request through libcurl with certificate checks: the only place where the program sets up a
// libcurl handle (downloads, the web service, the signing server, the loopback page check).
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/stop_signal.h"

namespace zelvor::platform {

struct HttpRequest {
  std::string url;
  std::map<std::string, std::string> headers;  // an empty value removes a header libcurl would send
  std::optional<std::string> body;             // sent as is with POST; none: GET
  std::string protocols = "https";             // the schemes allowed for the address, as libcurl lists them
  bool follow_redirects = false;               // redirects go to https only
  long max_redirects = 10;
  bool direct = false;  // never through a proxy (an address on this machine)
  // Limits: on connecting; on the whole request (connecting included); on each wait for data (a transfer
  // slower than 1 byte/s for that long counts as stalled). Zero: no such limit.
  std::chrono::milliseconds connect_limit{10'000};
  std::chrono::milliseconds total_limit{0};
  std::chrono::milliseconds stall_limit{0};
  std::size_t max_bytes = 0;  // 0: no cap; else the body is cut at this many bytes
  std::string ca_file;        // extra trust anchors instead of the system's (tests); empty: the system's
  // Set: the body goes here piece by piece instead of into the answer (large downloads); a failure of it
  // ends the transfer and passes through.
  std::function<void(std::string_view bytes)> on_body;
  // An error status (400 and up) fails with HTTPError before any of its body arrives.
  bool fail_on_error = false;
  // A stop request ends the request at once, at any stage, with CancelledError.
  const StopSignal* stop = nullptr;
};

struct HttpAnswer {
  long status = 0;
  std::string body;
  bool cut = false;  // the body reached max_bytes and the rest was not read
};

// Sends the request; any status comes back as an answer (unless fail_on_error). Fails with ConnectionError
// (no connection, name not resolved, TLS failure, dropped connection), TimeoutError or HTTPError, each with
// libcurl's text, or with CancelledError after a stop request.
HttpAnswer http_request(const HttpRequest& request);

}  // namespace zelvor::platform
