#pragma once
// The network side of a fake iOS 17.4 phone: services inside the tunnel (echo, remote service
// discovery, instruments with location simulation, assertion agent) on the phone's own lwIP netif.
// Events go, one line each, to an events file that tests wait on.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ios/tunnel/netstack.h"
#include "tests/fakes/lib/ios_fake_net.h"

namespace zelvor::fakes {

constexpr std::uint16_t FAKE_ECHO_PORT = 7;
constexpr std::uint16_t FAKE_DTX_PORT = 49200;
constexpr std::uint16_t FAKE_ASSERTION_PORT = 49201;

struct FakePhoneNetOptions {
  std::uint16_t rsd_port = 58783;
  std::string events_path;   // empty: events are not written
  std::string mounted_path;  // non-empty: the instruments service is listed only while this file exists
  std::string udid = "00008110-000A1B2C3D4E801E";
  std::string os_version = "17.4";
  std::string refuse_assertion;  // the assertion agent answers this type with an Error
  // Discovery: answer right after the opening without the host's Handshake (phones do so for legacy
  // peers such as go-ios); else the Handshake is required and checked field by field.
  bool legacy_peers = false;
  // Discovery: reset this stream (1 or 3) right after the opening instead of answering (0: never).
  std::uint32_t reset_stream = 0;
};

class FakePhoneNet {
 public:
  FakePhoneNet(ios::Netstack& net, FakePhoneNetOptions options);
  ~FakePhoneNet();
  void event(const std::string& line);
  // Once the tunnel is down: waits until every connection has seen its end and said so, at most `limit`;
  // returns what is still running then (a listener or a connection's handler, by port and number).
  std::vector<std::string> wait_ended(std::chrono::milliseconds limit);

 private:
  // Reads in short slices so that a stopping fake does not wait on an idle client.
  std::size_t read(ios::TunnelStream& s, std::uint8_t* buf, std::size_t size);
  void serve(std::uint16_t port, void (FakePhoneNet::*handler)(ios::TunnelStream&), const char* name);
  void echo(ios::TunnelStream& s);
  void rsd(ios::TunnelStream& s);
  void dtx(ios::TunnelStream& s);
  void assertion(ios::TunnelStream& s);

  ios::Netstack& net_;
  FakePhoneNetOptions options_;
  std::atomic<bool> stopping_{false};
  ThreadGroup threads_;
  std::mutex events_mutex_;
  std::string last_peer_;  // the UUID of the last host handshake in this tunnel
  std::atomic<bool> services_dropped_{false};
};

// Waits until the events file has a line containing `text`; false when `limit` passes first.
bool wait_for_event(const std::string& path, const std::string& text, std::chrono::milliseconds limit);
std::vector<std::string> read_events(const std::string& path);

}  // namespace zelvor::fakes
