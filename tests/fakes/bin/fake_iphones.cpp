// Fake iPhones behind a fake usbmuxd, in a process of their own, for tests that drive a whole program
// (the browser test):
//   fake_iphones SOCKET_PATH
// Listens on SOCKET_PATH (use USBMUXD_SOCKET_ADDRESS=UNIX:SOCKET_PATH) with no phone attached and prints
// "ready". Then reads commands, one per line, from standard input:
//   attach VERSION trusted|untrusted|dialog|dialog-nowifi [NAME...]   a phone on USB; prints "attached UDID".
//                                 "untrusted" pairs at the first request, "dialog" shows Trust until "tap"
//                                 (below); "dialog-nowifi" too, and on iOS 17 or later it has no Wi-Fi tunnel
//                                 pairing service, so the Wi-Fi step after the tap fails
//   tap UDID                      the user taps Trust; prints "tapped UDID"
//   detach UDID                   unplugs it; prints "detached UDID"
// and prints what the phones see, once each: "wifi UDID" when Wi-Fi connections were turned on, "amfi UDID N"
// for each AMFI action, "paired UDID" when the phone came to trust a new host, "tunnel-paired UDID" when a
// phone on iOS 17 or later made a new Wi-Fi tunnel pairing (its RemotePairing service over lockdown).
// Ends at the end of input.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "ios/rpair/lockdown_service.h"
#include "tests/fakes/lib/fake_remote_pairing.h"
#include "tests/fakes/lib/ios_fake_phone.h"
#include "tests/fakes/lib/ios_fake_usbmuxd.h"

using namespace zelvor;

namespace {

std::mutex out_mutex;
void say(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::cout << line << std::endl;
}

struct Attached {
  std::uint32_t id;
  std::shared_ptr<fakes::FakePhone> phone;
  std::shared_ptr<fakes::FakeRemotePairing> remote;  // iOS 17 and later
  bool wifi = false;
  std::size_t amfi = 0, hosts = 0, tunnel_pairings = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fake_iphones SOCKET_PATH\n";
    return 2;
  }
  try {
    fakes::FakeUsbmuxd mux(argv[1]);
    std::mutex m;
    std::map<std::string, Attached> phones;
    std::atomic<bool> done{false};
    std::thread watcher([&] {
      while (!done) {
        {
          std::lock_guard lock(m);
          for (auto& [udid, a] : phones) {
            if (!a.wifi && a.phone->wifi_connections_enabled()) {
              a.wifi = true;
              say("wifi " + udid);
            }
            auto actions = a.phone->amfi_actions();
            for (; a.amfi < actions.size(); ++a.amfi)
              say("amfi " + udid + " " + std::to_string(actions[a.amfi]));
            auto hosts = a.phone->pair_host_ids();
            for (; a.hosts < hosts.size(); ++a.hosts)
              if (a.phone->trusts(hosts[a.hosts])) say("paired " + udid);
            if (a.remote)
              for (std::size_t n = a.remote->count("setup ok"); a.tunnel_pairings < n; ++a.tunnel_pairings)
                say("tunnel-paired " + udid);
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    say("ready");
    std::uint32_t next = 1;
    for (std::string line; std::getline(std::cin, line);) {
      std::istringstream words(line);
      std::string command;
      words >> command;
      if (command == "attach") {
        fakes::PhoneSpec spec;
        std::string trust, name;
        words >> spec.product_version >> trust;
        std::getline(words >> std::ws, name);
        if (!name.empty()) spec.device_name = name;
        if (spec.product_version.rfind("15", 0) == 0) spec.developer_mode = std::nullopt;
        if (trust == "dialog" || trust == "dialog-nowifi") {
          spec.pair_answers = {"PairingDialogResponsePending"};
          spec.pair_succeeds_after_answers = false;
        }
        char udid[32];
        std::snprintf(udid, sizeof udid, "00008030-%016X", 0xF00u + next);
        spec.udid = udid;
        auto phone = std::make_shared<fakes::FakePhone>(spec);
        if (trust == "trusted")
          mux.put_pair_record(spec.udid, phone->make_trusted_record(mux.buid).to_plist());
        std::shared_ptr<fakes::FakeRemotePairing> remote;
        if (std::atoi(spec.product_version.c_str()) >= 17 && trust != "dialog-nowifi") {
          fakes::RemotePairingPhoneSpec rspec;
          rspec.udid = spec.udid;
          rspec.name = spec.device_name;
          remote = std::make_shared<fakes::FakeRemotePairing>(rspec);
          phone->add_tls_service(ios::rpair::REMOTE_PAIRING_LOCKDOWN_SERVICE,
                                 [remote](ios::io::StreamPtr s) { remote->serve_lockdown(std::move(s)); });
        }
        {
          std::lock_guard lock(m);
          phones[spec.udid] = Attached{next, phone, remote};
        }
        mux.attach(next++, spec.udid, phone);
        say("attached " + spec.udid);
      } else if (command == "tap") {
        std::string udid;
        words >> udid;
        std::lock_guard lock(m);
        if (auto it = phones.find(udid); it != phones.end()) it->second.phone->tap_trust();
        say("tapped " + udid);
      } else if (command == "detach") {
        std::string udid;
        words >> udid;
        std::lock_guard lock(m);
        if (auto it = phones.find(udid); it != phones.end()) mux.detach(it->second.id);
        say("detached " + udid);
      }
    }
    done = true;
    watcher.join();
    // The phones' own threads may still wait on their connections: leave without waiting for them.
    std::fflush(nullptr);
    std::_Exit(0);
  } catch (const std::exception& e) {
    std::cerr << "fake_iphones: " << e.what() << std::endl;
    std::fflush(nullptr);
    std::_Exit(1);
  }
}
