/*
 * Derives the IPv4 addresses near the PC that could belong to a phone and finds out which of them
 * accept a TCP connection. lan_addresses reduces the adapter table to distinct private networks
 * and expands these into host addresses; open_hosts runs such a list through a Probe. A probe run
 * lives on one io_context, run by the calling thread, so its handlers come one after another and
 * the shared counters need no lock. open_hosts blocks until the probes have ended or a
 * cancellation stops the loop.
 */
#include "wifi/network_scan.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <memory>

#include "platform/error.h"
#include "platform/ip_text.h"
#include "wifi/surroundings.h"

namespace zelvor::wifi {

namespace {

// An address range; bits of `network` below the prefix do not matter, since in_block masks both
// sides.
struct Block {
  std::uint32_t network;
  int prefix;
};

bool in_block(std::uint32_t a, Block b) {
  std::uint32_t mask = b.prefix == 0 ? 0 : ~0u << (32 - b.prefix);
  return (a & mask) == (b.network & mask);
}

constexpr std::uint32_t ip(int a, int b, int c, int d) {
  return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | std::uint32_t(d);
}

struct Row {
  std::uint32_t network;
  int prefix;
  std::uint32_t own;
  bool virtual_adapter;
  std::string name() const { return platform::ipv4_text(network) + "/" + std::to_string(prefix); }
};

// Changes ASCII letters only, so the result does not depend on the locale and the bytes of a UTF-8
// name stay whole.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

bool is_private(std::uint32_t a) {
  static const Block loopback{ip(127, 0, 0, 0), 8}, link_local{ip(169, 254, 0, 0), 16};
  if (in_block(a, loopback) || in_block(a, link_local)) return false;
  if (a == ip(192, 0, 0, 9) || a == ip(192, 0, 0, 10)) return false;  // globally reachable anycast
  static const Block blocks[] = {
      {ip(0, 0, 0, 0), 8},     {ip(10, 0, 0, 0), 8},        {ip(172, 16, 0, 0), 12},
      {ip(192, 0, 0, 0), 24},  {ip(192, 0, 2, 0), 24},      {ip(192, 168, 0, 0), 16},
      {ip(198, 18, 0, 0), 15}, {ip(198, 51, 100, 0), 24},   {ip(203, 0, 113, 0), 24},
      {ip(240, 0, 0, 0), 4},   {ip(255, 255, 255, 255), 32}};
  for (const auto& b : blocks)
    if (in_block(a, b)) return true;
  return false;
}

bool is_virtual(const platform::Adapter& adapter) {
  // The description too: a Mobile Hotspot or a renamed TAP adapter shows what it is only there.
  std::string label = lower(adapter.nice_name + " " + adapter.name + " " + adapter.description);
  for (const char* word : VIRTUAL)
    if (label.find(word) != std::string::npos) return true;
  return false;
}

LanAddresses lan_addresses(const std::vector<platform::Adapter>& table, std::size_t limit,
                           bool loopback_only) {
  std::vector<Row> rows;
  for (const auto& adapter : table) {
    bool virtual_adapter = is_virtual(adapter);
    for (const auto& entry : adapter.ips) {
      auto a = platform::parse_ipv4(entry.ip);
      if (!a) continue;
      bool candidate = loopback_only ? (*a >> 24) == 127 : is_private(*a);
      if (!candidate) continue;
      int prefix = std::clamp(entry.network_prefix, 23, 32);
      std::uint32_t mask = ~0u << (32 - prefix);
      if (prefix == 32) mask = ~0u;
      Row row{*a & mask, prefix, *a, virtual_adapter};
      bool known = std::any_of(rows.begin(), rows.end(), [&](const Row& r) {
        return r.network == row.network && r.prefix == row.prefix;
      });
      if (!known) rows.push_back(row);
    }
  }
  if (std::any_of(rows.begin(), rows.end(), [](const Row& r) { return !r.virtual_adapter; }))
    rows.erase(std::remove_if(rows.begin(), rows.end(), [](const Row& r) { return r.virtual_adapter; }),
               rows.end());
  // Order matters because `limit` cuts off the tail of the list. The stable form keeps the adapter
  // table's order within both groups.
  std::stable_partition(rows.begin(), rows.end(),
                        [](const Row& r) { return r.name().rfind("192.168.", 0) == 0; });

  LanAddresses out;
  for (const auto& r : rows) {
    out.networks.push_back(r.name());
    std::uint64_t size = std::uint64_t(1) << (32 - r.prefix);
    std::uint64_t first = r.network, last = r.network + size - 1;
    // A /31 or /32 has no network or broadcast address to leave out.
    if (r.prefix < 31) {
      ++first;  // the network address
      --last;   // the broadcast address
    }
    // The limit spans all networks together: at 1100, two /23 networks with 509 candidates each
    // leave room for 82 from a third.
    for (std::uint64_t h = first; h <= last && out.addresses.size() < limit; ++h)
      if (h != r.own) out.addresses.push_back(platform::ipv4_text(static_cast<std::uint32_t>(h)));
  }
  return out;
}

LanAddresses lan_addresses(std::size_t limit) {
  const auto& s = surroundings();
  return lan_addresses(s.adapters(), limit, s.loopback_only);
}

namespace {

namespace asio = boost::asio;

// One probe run: at most 128 connection attempts at once, each with its own time limit counted from the
// moment it starts. `finished` runs once the last attempt has ended.
class Probe : public std::enable_shared_from_this<Probe> {
 public:
  Probe(asio::io_context& io, const std::vector<std::string>& addresses, std::uint16_t port,
        std::chrono::milliseconds timeout, std::function<void()> finished)
      : io_(io),
        addresses_(addresses),
        port_(port),
        timeout_(timeout),
        open_(addresses.size(), false),
        finished_(std::move(finished)) {}

  // Fills the slots, since one call of next() starts at most one attempt. When nothing could be
  // started, no handler will ever run, so the end is reported here. The object must already be
  // owned by a shared_ptr, because next() calls shared_from_this().
  void start() {
    for (int i = 0; i < 128; ++i) next();
    if (active_ == 0) finished_();
  }
  const std::vector<bool>& open() const { return open_; }

 private:
  void next() {
    while (next_ < addresses_.size()) {
      // Advanced before the checks, so a skipped address is not looked at again.
      std::size_t i = next_++;
      if (!may_connect(addresses_[i])) continue;
      boost::system::error_code ec;
      auto address = asio::ip::make_address(addresses_[i], ec);
      if (ec) continue;  // a text that is no address counts as closed
      // Both handlers hold the socket and the flag, so these live until the later handler is gone.
      auto socket = std::make_shared<asio::ip::tcp::socket>(io_);
      auto timer = std::make_shared<asio::steady_timer>(io_, timeout_);
      auto done = std::make_shared<bool>(false);
      ++active_;
      // A timeout only closes the socket. That makes the pending connect complete with an error,
      // which leaves the connect handler as the one place where an attempt ends. `done` covers a
      // timer that had already expired when it was cancelled.
      timer->async_wait([socket, done](const boost::system::error_code& e) {
        if (!e && !*done) {
          boost::system::error_code ignored;
          socket->close(ignored);
        }
      });
      socket->async_connect({address, port_}, [self = shared_from_this(), socket, timer, done,
                                               i](const boost::system::error_code& e) {
        *done = true;
        timer->cancel();
        // The connect may have succeeded just as the timer closed the socket; that counts as
        // closed.
        if (!e && socket->is_open()) self->open_[i] = true;
        boost::system::error_code ignored;
        socket->close(ignored);
        // The slot is freed before next() may fill it again, so zero really means that nothing
        // runs. With 130 addresses the first two completions start the last two, and the 130th
        // completion calls finished_.
        --self->active_;
        self->next();
        if (self->active_ == 0 && self->next_ >= self->addresses_.size()) self->finished_();
      });
      return;
    }
  }

  asio::io_context& io_;
  // A reference, not a copy: the caller's list must outlive the run.
  const std::vector<std::string>& addresses_;
  std::uint16_t port_;
  std::chrono::milliseconds timeout_;
  std::size_t next_ = 0;
  int active_ = 0;
  // Parallel to addresses_, so results keep the input order whatever order the connections finish
  // in.
  std::vector<bool> open_;
  std::function<void()> finished_;
};

}  // namespace

std::vector<std::string> open_hosts(const std::vector<std::string>& addresses, std::uint16_t port,
                                    std::chrono::milliseconds timeout, const ios::io::CancelPtr& cancel) {
  if (addresses.empty()) return {};
  if (cancel && cancel->cancelled()) throw ios::io::cancelled_error();
  asio::io_context io;
  asio::steady_timer watch(io);
  bool cancelled = false, finished = false;
  // The probes end by themselves; meanwhile a cancellation is looked for every 50 ms.
  std::function<void()> arm = [&] {
    watch.expires_after(std::chrono::milliseconds(50));
    watch.async_wait([&](const boost::system::error_code& e) {
      // An error means the wait was cancelled; `finished` catches a wait that had already expired
      // when the probes ended.
      if (e || finished) return;
      if (cancel->cancelled()) {
        cancelled = true;
        // Makes run() return at once with attempts still pending; their results are not used.
        io.stop();
        return;
      }
      arm();
    });
  };
  auto probe = std::make_shared<Probe>(io, addresses, port, timeout, [&] {
    finished = true;
    // Without this, run() would stay busy until the next 50 ms tick.
    watch.cancel();
  });
  if (cancel) arm();
  probe->start();
  io.run();
  if (cancelled) throw ios::io::cancelled_error();
  std::vector<std::string> out;
  for (std::size_t i = 0; i < addresses.size(); ++i)
    if (probe->open()[i]) out.push_back(addresses[i]);
  return out;
}

}  // namespace zelvor::wifi
