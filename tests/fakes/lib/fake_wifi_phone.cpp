/*
 * Joins a USB-side fake phone and a Wi-Fi pairing peer so that both answer for one device. The
 * constructor registers the pairing service on the phone's lockdown, starts the network processes
 * and only then opens the pairing port. Each accepted tunnel takes the next number from an atomic
 * counter and is bridged to the process with that index. USB connections and tunnel handles use
 * the same record store, so a pairing made over USB is there for the tunnel to find.
 */
#include "tests/fakes/lib/fake_wifi_phone.h"

#include "ios/lockdown/lockdown.h"
#include "ios/rpair/lockdown_service.h"
#include "tests/fakes/lib/failure_kind.h"
#include "tests/fakes/lib/fake_core_device.h"

namespace zelvor::fakes {

namespace {

// Overrides the caller's udid, because both sides must identify themselves as the same phone.
RemotePairingPhoneSpec with_udid(RemotePairingPhoneSpec s) {
  s.udid = ios17_4_phone().udid;
  return s;
}

}  // namespace

FakeWifiPhone::FakeWifiPhone(const std::string& name, std::size_t tunnels, FakePhoneProcessOptions net,
                             RemotePairingPhoneSpec spec)
    : rig(name), pairing(with_udid(std::move(spec))) {
  phone = rig.add_phone(ios17_4_phone());
  phone->add_tls_service(ios::rpair::REMOTE_PAIRING_LOCKDOWN_SERVICE,
                         [this](ios::io::StreamPtr s) { pairing.serve_lockdown(std::move(s)); });
  store.folder = rig.dir() + "/home/.brimsel/lockdown";
  for (std::size_t i = 0; i < tunnels; ++i) {
    FakePhoneProcessOptions o = net;
    // Tunnel 0 gets a prefix ending in 9a10 and tunnel 1 one ending in 9a11; from index 90 on the
    // group would have five digits.
    o.prefix = "fd00:1234:5678:9a" + std::to_string(10 + i);
    nets.push_back(std::make_unique<FakePhoneProcess>(o));
  }
  // Opened after nets is filled, since the callback reads nets without a lock. A tunnel beyond the
  // last process is dropped when its stream is destroyed.
  pairing.listen_wifi([this](ios::io::StreamPtr tls) {
    std::size_t i = next_++;
    if (i < nets.size()) serve_core_device_proxy(std::move(tls), *nets[i]);
  });
}

std::string FakeWifiPhone::udid() const { return ios17_4_phone().udid; }

ios::rpair::RemotePairingOptions FakeWifiPhone::pairing_options() const {
  ios::rpair::RemotePairingOptions o;
  o.store = store;
  o.host_name = "Test PC";
  return o;
}

ios::rpair::WifiTunnelOptions FakeWifiPhone::wifi_options() const {
  ios::rpair::WifiTunnelOptions o;
  o.store = store;
  o.host_name = "Test PC";
  return o;
}

std::string FakeWifiPhone::connect_over_usb(bool autopair) {
  auto lockdown = ios::lockdown::create_using_usbmux(udid(), "USB", rig.options());
  auto service = ios::rpair::RemotePairingLockdownService::create(*lockdown, pairing_options());
  std::string kind = kind_of([&] { service->connect(autopair); });
  service->close();
  service->close();
  return kind;
}

std::unique_ptr<ios::rpair::RemotePairingTunnel> FakeWifiPhone::handle() {
  return std::make_unique<ios::rpair::RemotePairingTunnel>(udid(), "127.0.0.1", pairing.wifi_port(),
                                                           wifi_options());
}

}  // namespace zelvor::fakes
