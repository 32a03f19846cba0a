// The network half of a fake iOS 17.4 phone, in its own process with its own lwIP stack:
//   fake_phone_net --port-file PATH [--prefix fd00:1234:5678:9abc] [--rsd-port N] [--events PATH]
//                  [--mounted PATH] [--accept-ms N] [--refuse-assertion TYPE]
//                  [--reset-stream N] [--legacy-peers 0|1]
// Listens on a free port of 127.0.0.1, written to PATH once it listens, for one connection that carries
// what CoreDeviceProxy carries after TLS: the CDTunnel handshake, then raw IPv6 packets. Exits when that
// connection ends, or when its standard input ends (the test that started it is gone). The connection may
// come as late as the road to it takes on a loaded machine: without --accept-ms the wait ends only with
// the input.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "ios/tunnel/tunnel.h"
#include "tests/fakes/lib/fake_phone_net.h"
#include "tests/fakes/lib/ios_fake_net.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <unistd.h>
#endif

using namespace zelvor;
using namespace std::chrono_literals;

namespace {

// To standard error, and to the events file that tests read (the test's harness discards the output).
void report(const std::string& events, const std::string& line) {
  std::cerr << "fake_phone_net: " << line << std::endl;
  if (!events.empty()) std::ofstream(events, std::ios::app) << "fake_phone_net: " << line << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string port_file, prefix = "fd00:1234:5678:9abc", events, mounted, refuse_assertion;
  int rsd_port = 58783, accept_ms = 0, reset_stream = 0;
  bool legacy_peers = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--port-file")
      port_file = v;
    else if (k == "--prefix")
      prefix = v;
    else if (k == "--rsd-port")
      rsd_port = std::atoi(v.c_str());
    else if (k == "--events")
      events = v;
    else if (k == "--mounted")
      mounted = v;
    else if (k == "--refuse-assertion")
      refuse_assertion = v;
    else if (k == "--accept-ms")
      accept_ms = std::atoi(v.c_str());
    else if (k == "--reset-stream")
      reset_stream = std::atoi(v.c_str());
    else if (k == "--legacy-peers")
      legacy_peers = v == "1";
  }
#ifdef SIGPIPE
  // The other end may hang up while packets are still going out: that ends the tunnel, not the process.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  try {
    if (port_file.empty()) {
      report(events, "no --port-file");
      return 2;
    }
    // Whoever started this process holds its input open until it no longer needs it.
    // Read without the C library's streams: their locks would hold up this process's own exit.
    std::thread([] {
      char b[64];
#ifdef _WIN32
      HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
      for (DWORD n = 0; ReadFile(in, b, sizeof b, &n, nullptr) && n > 0;) {
      }
#else
      for (;;) {
        ssize_t n = ::read(0, b, sizeof b);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        break;
      }
#endif
      std::cerr << "fake_phone_net: input ended" << std::endl;
      std::_Exit(4);
    }).detach();
    auto listener = fakes::Listener::tcp();
    std::ofstream(port_file + ".tmp") << listener.port() << "\n";
    std::filesystem::rename(port_file + ".tmp", port_file);
    std::cout << "ready" << std::endl;
    int fd;
    try {
      auto s = listener.accept(accept_ms > 0 ? ios::io::after(std::chrono::milliseconds(accept_ms))
                                             : ios::io::NO_DEADLINE);
      fd = static_cast<ios::io::FdStream&>(*s).release();
    } catch (const Error&) {
      report(events, "nobody connected");
      return 3;
    }
    listener.close();

    ios::CdTunnelParams params;
    params.client_address = prefix + "::2";
    params.server_address = prefix + "::1";
    params.mtu = 1500;
    params.netmask = "ffff:ffff:ffff:ffff::";
    params.server_rsd_port = static_cast<std::uint16_t>(rsd_port);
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
    fo.legacy_peers = legacy_peers;
    fo.reset_stream = static_cast<std::uint32_t>(reset_stream);
    {
      fakes::FakePhoneNet phone(net, fo);
      // Answer only once every service listens, as a phone does. Nothing flows from this side before
      // the client has the answer, so writing it beside the pump cannot interleave with packets.
      ios::Bytes reply = ios::cdtunnel_frame(ios::cdtunnel_reply_json(params));
      ios::io::FdStream reply_io(fd);  // borrowed from the pump's io for this one write
      try {
        reply_io.write_all(reply, ios::io::after(10s));
      } catch (...) {
        reply_io.release();
        throw;
      }
      reply_io.release();
      phone.event("tunnel up");
      while (net.up()) std::this_thread::sleep_for(50ms);
      // Once the tunnel is down every connection ends within moments; one that does not is named (and no
      // "tunnel closed" is said), so a test waiting for the end learns which.
      std::vector<std::string> stuck = phone.wait_ended(10s);
      if (!stuck.empty()) {
        for (const auto& what : stuck) report(events, "still running once the tunnel was down: " + what);
        std::cout.flush();
        std::_Exit(4);
      }
      // The last event: tests that wait for it find every connection's end before it.
      phone.event("tunnel closed");
    }
    std::cout.flush();
    std::_Exit(0);  // lwIP's thread has no orderly end
  } catch (const std::exception& e) {
    report(events, e.what());
    std::_Exit(1);
  }
}
