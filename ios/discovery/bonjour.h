#pragma once
// Our own small mDNS querier: continuous browsing and one-shot queries for DNS-SD services, putting the
// PTR, SRV, TXT, A and AAAA answers together into service announcements. Synchronous with deadlines and
// cancellation, like the rest of ios/; the packets go through an injectable Transport.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ios/discovery/dns.h"
#include "ios/discovery/transport.h"

namespace zelvor::ios::discovery {

inline const char* const REMOTEPAIRING_SERVICE = "_remotepairing._tcp.local.";
inline const char* const MOBDEV2_SERVICE = "_apple-mobdev2._tcp.local.";

// One address of an announcement and the PC's interface on which it was heard.
struct Address {
  std::string ip;     // IPv4 dotted or IPv6, without a scope
  std::string iface;  // the interface's name, or empty
  // An IPv6 link-local address with an interface: ip + "%" + iface; otherwise the address alone.
  std::string full_ip() const;
  bool operator==(const Address&) const = default;
};

// One complete service instance (it has its SRV and TXT records).
struct Announcement {
  std::string service;   // "_remotepairing._tcp.local."
  std::string instance;  // the instance label
  std::string host;      // the SRV target
  std::uint16_t port = 0;
  std::vector<Address> addresses;  // in the order first heard; empty when none came
  std::vector<std::pair<std::string, std::string>> properties;  // TXT, in order
  // The first value of a TXT key (keys compare without regard to ASCII case).
  std::optional<std::string> property(const std::string& key) const;
  bool operator==(const Announcement&) const = default;
};

// Called for an instance when it becomes complete and again whenever its port, addresses or TXT change.
// Return false to stop browsing.
using OnAnnouncement = std::function<bool(const Announcement&)>;

struct BrowseTiming {
  // Gaps between PTR queries: 0, then 1 s doubling up to `max_gap`.
  std::chrono::milliseconds first_gap{1000};
  std::chrono::milliseconds max_gap{60'000};
  // The least time between two questions for the same missing SRV/TXT or address records.
  std::chrono::milliseconds resolve_gap{1000};
};

// Browses `services` until `deadline`, `cancel` or `on_announcement` returning false. Malformed packets
// are skipped. Failures: those of the transport (OSError), CancelledError.
void browse(Transport& transport, const std::vector<std::string>& services, io::Deadline deadline,
            const OnAnnouncement& on_announcement, const io::CancelPtr& cancel = nullptr,
            BrowseTiming timing = {});

// One-shot: browses until `deadline` and returns every instance in its final state, in the order the
// instances were first completed.
std::vector<Announcement> browse_once(Transport& transport, const std::vector<std::string>& services,
                                      io::Deadline deadline, const io::CancelPtr& cancel = nullptr,
                                      BrowseTiming timing = {});

// The packet of a PTR question per service (used by the querier; tests build responders around it).
io::Bytes ptr_query(const std::vector<std::string>& services);

}  // namespace zelvor::ios::discovery
