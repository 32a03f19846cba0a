#pragma once
// A fake signing server on 127.0.0.1: takes POSTed ticket requests, keeps them, and answers with a set reply
// when the request is one Apple's server would sign (see `eligible`), else with status 94.
#include <mutex>
#include <string>
#include <vector>

#include "tests/fakes/lib/ios_fake_net.h"

namespace zelvor::fakes {

struct TicketRequest {
  std::string request_line, headers, body;
};

class FakeTicketServer {
 public:
  FakeTicketServer();
  ~FakeTicketServer();
  // "http://127.0.0.1:<port>/TSS/controller?action=2"
  std::string address() const;
  // The whole reply body, e.g. "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=<plist>".
  void set_reply(const std::string& body);
  std::vector<TicketRequest> requests() const;

 private:
  void loop();
  Listener listener_;
  ios::io::CancelPtr cancel_ = std::make_shared<ios::io::Cancel>();
  mutable std::mutex mutex_;
  std::string reply_;
  std::vector<TicketRequest> requests_;
  ThreadGroup threads_;
};

// Whether Apple would sign this request for a production phone in secure mode.
bool eligible(const std::string& request);

// A successful reply carrying `ticket` as its ApImg4Ticket.
std::string ticket_reply(const ios::io::Bytes& ticket);

}  // namespace zelvor::fakes
