#pragma once
// The keepalive settings of this process's own TCP connections to a port, read back from the system.
// Only Linux lets a process list its sockets (/proc/self/fd); elsewhere `can_list_sockets` is false.
#include <cstdint>
#include <vector>

namespace zelvor::fakes {

struct KeepaliveSeen {
  bool on = false;
  int idle_s = 0, interval_s = 0, probes = 0;
  unsigned int user_timeout_ms = 0;
};

bool can_list_sockets();
// One entry per connected TCP socket of this process whose peer is 127.0.0.1:`peer_port`.
std::vector<KeepaliveSeen> keepalive_of_links_to(std::uint16_t peer_port);

}  // namespace zelvor::fakes
