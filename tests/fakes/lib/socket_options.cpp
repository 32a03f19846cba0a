/*
 * Finds this process's own TCP links to a loopback port and reads their keepalive settings back
 * from the kernel. Descriptors listed under /proc/self/fd are filtered by peer address and socket
 * type before their options are read. Outside Linux the result is an empty list, so a caller needs
 * can_list_sockets to tell that from having no link.
 */
#include "tests/fakes/lib/socket_options.h"

#ifdef __linux__
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <filesystem>
#include <string>
#endif

namespace zelvor::fakes {

#ifdef __linux__

bool can_list_sockets() { return true; }

std::vector<KeepaliveSeen> keepalive_of_links_to(std::uint16_t peer_port) {
  std::vector<KeepaliveSeen> out;
  // With an error code given, a folder that cannot be opened yields an empty loop instead of an
  // exception.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = 0;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET)
      continue;
    if (ntohs(peer.sin_port) != peer_port || ntohl(peer.sin_addr.s_addr) != INADDR_LOOPBACK) continue;
    int type = 0;
    len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
    KeepaliveSeen seen;
    int value = 0;
    len = sizeof value;
    seen.on = ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, &len) == 0 && value != 0;
    auto tcp = [fd](int name) {
      int v = 0;
      socklen_t l = sizeof v;
      return ::getsockopt(fd, IPPROTO_TCP, name, &v, &l) == 0 ? v : -1;
    };
    seen.idle_s = tcp(TCP_KEEPIDLE);
    seen.interval_s = tcp(TCP_KEEPINTVL);
    seen.probes = tcp(TCP_KEEPCNT);
    // An option that cannot be read is -1 in the signed fields, but here the cast turns it into
    // the largest unsigned value.
    seen.user_timeout_ms = static_cast<unsigned int>(tcp(TCP_USER_TIMEOUT));
    out.push_back(seen);
  }
  return out;
}

#else

bool can_list_sockets() { return false; }
std::vector<KeepaliveSeen> keepalive_of_links_to(std::uint16_t) { return {}; }

#endif

}  // namespace zelvor::fakes
