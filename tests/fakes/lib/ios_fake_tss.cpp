#include "tests/fakes/lib/ios_fake_tss.h"

#include <cstdlib>

#include "ios/plist/plist.h"

using namespace std::chrono_literals;
namespace io = zelvor::ios::io;

namespace zelvor::fakes {

FakeTicketServer::FakeTicketServer() : listener_(Listener::tcp()) {
  threads_.spawn([this] { loop(); });
}

FakeTicketServer::~FakeTicketServer() {
  // Must come before the join: the loop waits for connections on cancel_, and join_all waits for
  // the loop.
  cancel_->cancel();
  threads_.join_all();
}

std::string FakeTicketServer::address() const {
  return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/TSS/controller?action=2";
}

void FakeTicketServer::set_reply(const std::string& body) {
  std::lock_guard lock(mutex_);
  reply_ = body;
}

std::vector<TicketRequest> FakeTicketServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeTicketServer::loop() {
  while (io::StreamPtr s = listener_.next(cancel_)) {
    try {
      std::string head = read_http_head(*s, 16384);
      TicketRequest r;
      r.request_line = head.substr(0, head.find("\r\n"));
      r.headers = head;
      std::size_t length = 0;
      std::string lower;
      for (char ch : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // `lower` has the same length as `head`, so the offset fits both; 17 skips the line break,
      // the name and the colon.
      if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
        length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
      if (length > (8u << 20)) length = 0;
      io::Bytes body = s->read_exact(length, io::after(20s));
      r.body.assign(body.begin(), body.end());
      std::string reply;
      {
        // Recorded before the answer goes out, so a client that has its reply finds its request in
        // requests().
        std::lock_guard lock(mutex_);
        requests_.push_back(r);
        reply = reply_;
      }
      // Overrides whatever set_reply installed.
      if (!eligible(r.body)) reply = "STATUS=94&MESSAGE=This device isn't eligible for the requested build.";
      std::string headers =
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
          std::to_string(reply.size()) + "\r\n\r\n";
      s->write_all(headers, io::after(20s));
      s->write_all(reply, io::after(20s));
    } catch (...) {
    }
  }
}

bool eligible(const std::string& request) {
  // Apple signs the image for a production phone in secure mode only when its entry says so: EPRO and
  // ESEC set, as the trust cache's request rules set them. Anything else is "not eligible" (status 94).
  try {
    auto r = ios::plist::Plist::parse(request);
    auto image = r.view().get("PersonalizedDMG");
    return image.get("Digest").as_data().has_value() && image.get("EPRO").as_bool() == true &&
           image.get("ESEC").as_bool() == true && image.get("Trusted").as_bool() == true;
  } catch (const Error&) {
    return false;
  }
}

std::string ticket_reply(const io::Bytes& ticket) {
  auto p = ios::plist::Plist::dict();
  p.set("ApImg4Ticket", ios::plist::Plist::data(ticket));
  // The XML goes in last and unescaped.
  return "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=" + p.to_xml();
}

}  // namespace zelvor::fakes
