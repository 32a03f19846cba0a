#pragma once
// Fake Bonjour for tests: announcement packets built from a few fields, a transport that plays canned
// datagrams and answers queries from a script, and a responder on a loopback UDP port. Nothing here
// touches the real multicast groups.
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ios/discovery/discovery.h"

namespace zelvor::fakes {

struct FakeService {
  std::string service = ios::discovery::REMOTEPAIRING_SERVICE;
  std::string instance = "iPhone";
  std::string host = "iPhone.local.";
  std::uint16_t port = 49152;
  std::vector<std::string> ips;  // A and AAAA records of the host
  std::vector<std::string> txt;  // "key=value" strings
};

// One response: PTR answers, then SRV, TXT and address records as additionals.
ios::io::Bytes announcement_packet(const std::vector<FakeService>& services);
// TXT of a RemotePairing announcement that proves `identifier` with the phone's altIRK.
std::vector<std::string> remotepairing_txt(const ios::io::Bytes& alt_irk, const std::string& identifier);

// Plays datagrams in order, one per receive; then hears nothing until the deadline. `answer` (optional) sees
// every sent packet and may queue replies.
class ScriptedTransport : public ios::discovery::Transport {
 public:
  void queue(ios::io::Bytes packet, const std::string& iface = "eth0");
  std::function<void(const ios::io::Bytes& sent, ScriptedTransport& self)> answer;
  std::vector<ios::io::Bytes> sent() const;

  void send(const ios::io::Bytes& packet) override;
  std::optional<ios::discovery::Datagram> receive(ios::io::Deadline deadline,
                                                  const ios::io::CancelPtr& cancel) override;

 private:
  mutable std::mutex mutex_;
  std::deque<ios::discovery::Datagram> queue_;
  std::vector<ios::io::Bytes> sent_;
};

// A responder on 127.0.0.1: answers every query that asks for one of its services' PTR records with the
// announcement of those services. Point a process at it with ZELVOR_TEST_BONJOUR=address().
class LoopbackResponder {
 public:
  explicit LoopbackResponder(std::vector<FakeService> services);
  ~LoopbackResponder();
  std::string address() const;  // "127.0.0.1:port"
  int queries() const { return queries_; }

 private:
  void loop();
  std::vector<FakeService> services_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

}  // namespace zelvor::fakes
