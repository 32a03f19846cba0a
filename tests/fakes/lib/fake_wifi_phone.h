#pragma once
// A fake iOS 17.4 iPhone for Wi-Fi pairing and the Wi-Fi tunnel: on USB its lockdown offers the
// RemotePairing service; on "Wi-Fi" its pairing port listens on 127.0.0.1, and each tunnel it lets in is
// carried to a fake phone network process of its own (services, instruments, assertion agent). Records
// are kept in the rig's folder.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "ios/rpair/rppairing.h"
#include "ios/rpair/wifi_tunnel.h"
#include "tests/fakes/lib/fake_phone_process.h"
#include "tests/fakes/lib/fake_remote_pairing.h"
#include "tests/fakes/lib/ios_fake_rig.h"

namespace zelvor::fakes {

class FakeWifiPhone {
 public:
  // `tunnels` fake network processes are started, one per tunnel to come, each on its own prefix.
  explicit FakeWifiPhone(const std::string& name, std::size_t tunnels = 1, FakePhoneProcessOptions net = {},
                         RemotePairingPhoneSpec spec = {});

  std::string udid() const;
  ios::rpair::RemotePairingOptions pairing_options() const;
  ios::rpair::WifiTunnelOptions wifi_options() const;
  // One `connect` of the RemotePairing service over a fresh USB lockdown connection; the failure kind,
  // or "no failure".
  std::string connect_over_usb(bool autopair = true);
  // A new tunnel handle to the phone's pairing port.
  std::unique_ptr<ios::rpair::RemotePairingTunnel> handle();

  FakeIosRig rig;
  std::shared_ptr<FakePhone> phone;
  FakeRemotePairing pairing;
  ios::rpair::RemotePairRecordStore store;
  std::vector<std::unique_ptr<FakePhoneProcess>> nets;

 private:
  std::atomic<std::size_t> next_{0};
};

}  // namespace zelvor::fakes
