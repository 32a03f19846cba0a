/*
 * Plays the announcing side of Bonjour at two levels: a transport inside the test whose incoming
 * packets are queued by hand, and a responder on a loopback UDP socket that another process can
 * query. The packet builder turns service descriptions into one encoded DNS response, and the
 * responder sends its output. The responder works on its own thread from construction to
 * destruction, while the scripted transport has none and runs its `answer` hook inside send().
 */
#include "tests/fakes/lib/fake_bonjour.h"

#include <thread>

#include "ios/io/socket_os.h"

namespace zelvor::fakes {

namespace dns = ios::dns;
using ios::io::Bytes;

Bytes announcement_packet(const std::vector<FakeService>& services) {
  dns::Message m;
  // The response and authoritative-answer bits of the DNS header.
  m.flags = 0x8400;
  for (const auto& s : services) {
    dns::Name type = dns::name_from(s.service);
    dns::Name instance = type;
    // Inserted as one label in front of the type's labels, so dots or blanks in an instance name
    // do not split it.
    instance.insert(instance.begin(), s.instance);
    dns::Name host = dns::name_from(s.host);
    m.answers.push_back(dns::Record::make_ptr(type, instance));
    m.additionals.push_back(dns::Record::make_srv(instance, s.port, host));
    m.additionals.push_back(dns::Record::make_txt(instance, s.txt));
    for (const auto& ip : s.ips) m.additionals.push_back(dns::Record::make_address(host, ip));
  }
  return dns::encode(m);
}

std::vector<std::string> remotepairing_txt(const Bytes& alt_irk, const std::string& identifier) {
  return {"identifier=" + identifier,
          "authTag=" + ios::discovery::remotepairing_auth_tag(alt_irk, identifier), "flags=1", "ver=24"};
}

void ScriptedTransport::queue(Bytes packet, const std::string& iface) {
  std::lock_guard lock(mutex_);
  queue_.push_back({std::move(packet), iface, iface.empty() ? 0u : 7u});
}

std::vector<Bytes> ScriptedTransport::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

void ScriptedTransport::send(const Bytes& packet) {
  {
    std::lock_guard lock(mutex_);
    sent_.push_back(packet);
  }
  // Called with the lock released, because the hook may call queue(), which takes the same mutex.
  if (answer) answer(packet, *this);
}

std::optional<ios::discovery::Datagram> ScriptedTransport::receive(ios::io::Deadline deadline,
                                                                   const ios::io::CancelPtr& cancel) {
  for (;;) {
    // Checked before the queue, so a cancelled receive throws even when datagrams are waiting.
    if (cancel && cancel->cancelled()) throw ios::io::cancelled_error();
    {
      std::lock_guard lock(mutex_);
      if (!queue_.empty()) {
        auto d = std::move(queue_.front());
        queue_.pop_front();
        return d;
      }
    }
    // The deadline counts only once the queue is empty: a waiting datagram is delivered even after
    // it. With 2 ms left the sleep below is 2 ms, otherwise 5 ms.
    auto now = ios::io::Clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(
        std::min<ios::io::Clock::duration>(deadline - now, std::chrono::milliseconds(5)));
  }
}

LoopbackResponder::LoopbackResponder(std::vector<FakeService> services) : services_(std::move(services)) {
  ios::io::start_sockets();
  fd_ = ios::io::open_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ == ios::io::NO_SOCKET || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ios::io::close_socket(fd_);
    throw runtime_error("Cannot bind the fake Bonjour responder.");
  }
  // The bind asked for port 0, so the system chose a free one; it is read back here for address().
  socklen_t len = sizeof sa;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  thread_ = std::thread([this] { loop(); });
}

LoopbackResponder::~LoopbackResponder() {
  // The loop looks at the flag at least every 50 ms while idle. The socket is closed only after
  // the join, so the thread does not wait on a closed one.
  stop_ = true;
  thread_.join();
  ios::io::close_socket(fd_);
}

std::string LoopbackResponder::address() const { return "127.0.0.1:" + std::to_string(port_); }

void LoopbackResponder::loop() {
  while (!stop_) {
    ios::io::SocketWait wait{fd_, ios::io::CAN_READ};
    if (ios::io::wait_sockets(&wait, 1, 50) <= 0) continue;
    Bytes buffer(9000);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    auto n = ::recvfrom(fd_, reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), 0,
                        reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    buffer.resize(static_cast<std::size_t>(n));
    // Only loopback senders get an answer.
    if ((ntohl(from.sin_addr.s_addr) >> 24) != 127) continue;
    dns::Message query;
    try {
      query = dns::decode(buffer);
    } catch (...) {
      continue;
    }
    std::vector<FakeService> asked;
    for (const auto& q : query.questions)
      for (const auto& s : services_)
        if (q.type == dns::PTR && dns::same_name(q.name, dns::name_from(s.service))) asked.push_back(s);
    if (asked.empty()) continue;
    // Counts answered queries only, and before the answer leaves, so a client holding the answer
    // is already included.
    ++queries_;
    Bytes answer = announcement_packet(asked);
    ::sendto(fd_, reinterpret_cast<const char*>(answer.data()), static_cast<int>(answer.size()), 0,
             reinterpret_cast<sockaddr*>(&from), len);
  }
}

}  // namespace zelvor::fakes
