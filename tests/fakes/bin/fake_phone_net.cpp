// The network half of a fake iOS 17.4 phone, in its own process with its own lwIP stack:
//   fake_phone_net --socket PATH [--prefix fd00:1234:5678:9abc] [--rsd-port N] [--events PATH]
//                  [--mounted PATH] [--accept-ms N] [--refuse-assertion TYPE]
// Listens on the UNIX socket PATH for one connection that carries what CoreDeviceProxy carries after
// TLS: the CDTunnel handshake, then raw IPv6 packets. Exits when that connection ends.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "ios/tunnel/tunnel.h"
#include "tests/fakes/lib/fake_phone_net.h"

using namespace zelvor;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  std::string socket_path, prefix = "fd00:1234:5678:9abc", events, mounted, refuse_assertion;
  int rsd_port = 58783, accept_ms = 20000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--socket") socket_path = v;
    else if (k == "--prefix") prefix = v;
    else if (k == "--rsd-port") rsd_port = std::atoi(v.c_str());
    else if (k == "--events") events = v;
    else if (k == "--mounted") mounted = v;
    else if (k == "--refuse-assertion") refuse_assertion = v;
    else if (k == "--accept-ms") accept_ms = std::atoi(v.c_str());
  }
  // The other end may hang up while packets are still going out: that ends the tunnel, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    int ls = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (socket_path.empty() || socket_path.size() >= sizeof sa.sun_path) {
      std::cerr << "fake_phone_net: bad --socket\n";
      return 2;
    }
    std::strcpy(sa.sun_path, socket_path.c_str());
    ::unlink(socket_path.c_str());
    if (::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(ls, 1) != 0) {
      std::perror("fake_phone_net: listen");
      return 2;
    }
    std::cout << "ready" << std::endl;
    pollfd pfd{ls, POLLIN, 0};
    if (::poll(&pfd, 1, accept_ms) <= 0) {
      std::cerr << "fake_phone_net: nobody connected\n";
      return 3;
    }
    int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(ls);
    if (fd < 0) return 3;

    ios::CdTunnelParams params;
    params.client_address = prefix + "::2";
    params.server_address = prefix + "::1";
    params.mtu = 1500;
    params.netmask = "ffff:ffff:ffff:ffff::";
    params.server_rsd_port = static_cast<std::uint16_t>(rsd_port);
    int reply_fd = ::dup(fd);
    auto io = std::make_unique<ios::FdTunnelIo>(fd, fd);
    ios::Bytes rest = ios::cdtunnel_read_request(*io, 10s);

    ios::NetstackOptions opts;
    opts.local_address = params.server_address;
    opts.mtu = params.mtu;
    ios::Netstack net(std::move(io), opts, std::move(rest));
    fakes::FakePhoneNetOptions fo;
    fo.rsd_port = params.server_rsd_port;
    fo.events_path = events;
    fo.mounted_path = mounted;
    fo.refuse_assertion = refuse_assertion;
    {
      fakes::FakePhoneNet phone(net, fo);
      // Answer only once every service listens, as a phone does. Nothing flows from this side before
      // the client has the answer, so writing it beside the pump cannot interleave with packets.
      ios::FdTunnelIo reply_io(reply_fd, reply_fd);
      ios::Bytes reply = ios::cdtunnel_frame(ios::cdtunnel_reply_json(params));
      reply_io.write_all(reply.data(), reply.size());
      phone.event("tunnel up");
      while (net.up()) std::this_thread::sleep_for(50ms);
      phone.event("tunnel closed");
    }
    std::cout.flush();
    std::_Exit(0);  // lwIP's thread has no orderly end
  } catch (const std::exception& e) {
    std::cerr << "fake_phone_net: " << e.what() << "\n";
    std::_Exit(1);
  }
}
