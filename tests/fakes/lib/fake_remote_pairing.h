#pragma once
// The phone's half of RemotePairing (the responder): over the USB lockdown service it answers pair-verify
// and pair-setup (SRP with the default code, M1 to M6, createRemoteUnlockKey, then hangs up); on its Wi-Fi
// pairing port (127.0.0.1) it answers pair-verify for the hosts it trusts and createListener, whose
// TLS-PSK listener hands each tunnel stream to the test (usually to a fake phone network process).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ios/io/io.h"
#include "ios/rpair/crypto.h"
#include "tests/fakes/lib/ios_fake_net.h"

namespace zelvor::fakes {

struct RemotePairingPhoneSpec {
  std::string udid = "00008110-000A1B2C3D4E801E";
  std::string identifier = "5F3A0C8E-6B1D-4E2A-9C7F-1A2B3C4D5E6F";  // the phone's pairing identifier
  std::string model = "iPhone14,5";
  std::string name = "Test iPhone";
  // Left out of pair-setup's M6 Info when empty.
  ios::io::Bytes alt_irk = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  // Signs pair-setup M6 and pair-verify M2 over another order of the same parts than the public
  // responders do: a phone whose signatures nobody here has seen.
  bool other_signature_layout = false;
  std::string setup_code = "000000";
};

class FakeRemotePairing {
 public:
  explicit FakeRemotePairing(RemotePairingPhoneSpec spec = {});
  ~FakeRemotePairing();

  // Serves one connection of the lockdown service until the host or the phone ends it (blocking).
  void serve_lockdown(ios::io::StreamPtr stream);
  // Listens on 127.0.0.1 for the Wi-Fi pairing channel; every tunnel stream (after TLS-PSK) goes to
  // `tunnel` on a thread of its own. Returns the port.
  std::uint16_t listen_wifi(std::function<void(ios::io::StreamPtr tls)> tunnel);
  std::uint16_t wifi_port() const { return wifi_port_; }

  // Scripts.
  void refuse_verify(bool on);                 // answer pair-verify M3 with an Error item
  void sign_verify_with_another_key(bool on);  // an impostor: M2 signed by a key the host never saw
  void ask_user_consent(bool on);              // send awaitingUserConsent before pair-setup M2
  void deny_pairing(bool on);                  // reject pair-setup M1 (a user who taps Don't Trust)
  // Wi-Fi connections hold their handshake answer until `n` of them have asked; after `limit` without
  // that the phone hangs up instead.
  void hold_handshakes_until(std::size_t n, std::chrono::milliseconds limit);
  void forget_hosts();

  // What the phone has seen: "handshake", "verify ok", "verify refused", "verify failed event",
  // "setup ok", "setup refused", "unlock key", "listener", "listener refused", "tunnel".
  std::vector<std::string> log() const;
  std::size_t count(const std::string& entry) const;
  bool wait_for(const std::string& entry, std::size_t n, std::chrono::milliseconds limit) const;
  std::optional<ios::io::Bytes> trusted_key(const std::string& host_identifier) const;
  std::size_t trusted_hosts() const;
  // The ports of the tunnel listeners made so far.
  std::vector<std::uint16_t> listener_ports() const;
  // The OPACK Info dictionary of the last pair-setup M5, as received.
  ios::io::Bytes last_host_info() const;
  const ios::rpair::Ed25519Key& key() const { return key_; }
  const RemotePairingPhoneSpec& spec() const { return spec_; }

 private:
  struct Session;
  void serve(ios::io::Stream& s, bool over_lockdown);
  void note(const std::string& entry);
  std::uint16_t open_listener(const ios::io::Bytes& psk);

  RemotePairingPhoneSpec spec_;
  ios::rpair::Ed25519Key key_;
  ios::io::CancelPtr cancel_ = std::make_shared<ios::io::Cancel>();
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, ios::io::Bytes> trusted_;
  std::vector<std::string> log_;
  std::vector<std::uint16_t> listener_ports_;
  ios::io::Bytes last_info_;
  bool stopping_ = false;
  bool refuse_verify_ = false, impostor_ = false, consent_ = false, deny_ = false;
  std::size_t handshake_barrier_ = 0;
  std::size_t handshakes_ = 0;
  std::chrono::milliseconds barrier_limit_{0};
  std::function<void(ios::io::StreamPtr)> tunnel_;
  std::optional<Listener> wifi_;
  std::uint16_t wifi_port_ = 0;
  ThreadGroup threads_;
};

}  // namespace zelvor::fakes
