#pragma once
// A fake iPhone: lockdownd (values per iOS version, sessions with TLS, StartService, a scripted Trust
// dialog) and the services behind it: image mounter, simulate-location (records what it receives), AMFI,
// power assertions. Reached through FakeUsbmuxd (USB) or straight over TCP on 127.0.0.1 (Wi-Fi).
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ios/lockdown/pair_record.h"
#include "tests/fakes/lib/ios_fake_usbmuxd.h"

namespace zelvor::fakes {

struct PhoneSpec {
  std::string udid = "00008030-001A2D3E0C91802E";
  std::string product_version = "16.7.2";
  std::string build_version = "20H115";
  std::string product_type = "iPhone14,2";
  std::string device_name = "Test iPhone";  // empty: the phone reports no DeviceName
  std::string wifi_address = "a4:c3:f0:11:22:33";
  std::uint64_t unique_chip_id = 0x1A2D3E0C91802E;
  // DeveloperModeStatus; none: the phone has no such value (before iOS 16).
  std::optional<bool> developer_mode = true;
  // Answers to successive Pair requests before the one that succeeds ("PairingDialogResponsePending",
  // "UserDeniedPairing", "PasswordProtected"). The last one repeats when it is not followed by success.
  std::vector<std::string> pair_answers;
  bool pair_succeeds_after_answers = true;
  bool image_mounted = false;
  // iOS 17 and later: what the image mounter tells about the phone for its personalised image.
  std::uint64_t board_id = 0x0C;
  std::uint64_t chip_id = 0x8110;
  ios::io::Bytes personalization_nonce = ios::io::Bytes(32, 0x6e);
  // The ticket the phone keeps for the image with this SHA-384 (QueryPersonalizationManifest); none: the
  // phone hangs up on that query, as real phones do.
  std::optional<std::pair<ios::io::Bytes, ios::io::Bytes>> cached_manifest;
  // A ticket from the signing server that this phone accepts (besides its cached one).
  ios::io::Bytes signed_ticket;
  bool service_ssl = false;   // EnableServiceSSL of the developer services
  bool passcode_set = false;  // AMFI refuses to enable Developer Mode
  bool unresponsive = false;  // accepts lockdown connections and never answers (a phone that hangs)
  // What QueryType answers. In this and every other text the fake sends, ZERO_BYTE stands for a zero
  // byte on the wire (a damaged or hostile device).
  std::string query_type = "com.apple.mobile.lockdown";
  // Extra entries of QueryPersonalizationIdentifiers (texts).
  std::map<std::string, std::string> extra_personalization_identifiers;
};

// Written into a text of a PhoneSpec, it goes out as a zero byte.
inline constexpr const char* ZERO_BYTE = "[ZERO-BYTE]";

struct LocationCommand {
  bool clear = false;
  std::string latitude, longitude;  // as received
  bool operator==(const LocationCommand&) const = default;
};

class FakePhone : public FakeDevice, public std::enable_shared_from_this<FakePhone> {
 public:
  explicit FakePhone(PhoneSpec spec);
  ~FakePhone() override;

  bool listening(std::uint16_t port) override;
  void serve(std::uint16_t port, ios::io::StreamPtr stream) override;

  // Lockdown over TCP on 127.0.0.1 (the Wi-Fi road); returns the port.
  std::uint16_t listen_wifi();
  // The same on another loopback address and a chosen port (the lockdown port, for a network scan).
  std::uint16_t listen_wifi(const std::string& address, std::uint16_t port);
  // An extra lockdown service, always behind TLS (EnableServiceSSL), served by `handler` on its own thread.
  void add_tls_service(const std::string& name, std::function<void(ios::io::StreamPtr)> handler);

  // Stops answering on every open connection (cancels them).
  void shut_down();

  // A record this phone trusts, made with fresh certificates for its own public key.
  ios::lockdown::PairRecord make_trusted_record(const std::string& system_buid);
  void trust(const std::string& host_id);
  void forget_all_hosts();
  // The user taps Trust: the next Pair request succeeds whatever the script says.
  void tap_trust();
  bool trusts(const std::string& host_id) const;

  const PhoneSpec& spec() const { return spec_; }
  std::string device_public_key() const { return public_key_pem_; }

  // What the phone has seen.
  std::vector<LocationCommand> locations() const;
  // Waits until at least n location commands came (or the limit passes); returns them.
  std::vector<LocationCommand> wait_locations(std::size_t n, std::chrono::milliseconds limit) const;
  std::vector<std::string> lockdown_requests() const;
  std::vector<std::string> services_started() const;
  std::vector<std::string> mounter_commands() const;
  ios::io::Bytes uploaded_image() const;
  ios::io::Bytes uploaded_signature() const;
  ios::io::Bytes mounted_trust_cache() const;
  std::string mounted_image_type() const;
  bool image_mounted() const;
  std::vector<ios::plist::Plist> assertions() const;
  std::vector<std::uint64_t> amfi_actions() const;
  bool wifi_connections_enabled() const;
  int sessions_started() const;
  // The HostID of every Pair request, in order (whatever the answer).
  std::vector<std::string> pair_host_ids() const;

 private:
  void lockdown(ios::io::StreamPtr s, bool via_tcp);
  void serve_service(const std::string& name, std::uint64_t start, ios::io::StreamPtr s);
  // `start`: which StartService opened the connection. Commands are kept in that order: the client
  // sends on one connection and goes on to the next without an answer, so under load the connections'
  // threads may finish out of order.
  void simulate_location(ios::io::Stream& s, std::uint64_t start);
  void image_mounter(ios::io::Stream& s);
  void amfi(ios::io::Stream& s);
  void assertion_agent(ios::io::Stream& s);
  ios::plist::Plist values(bool in_session) const;
  ios::plist::Plist handle(const ios::plist::Plist& req, std::string& session, std::string& start_tls_host,
                           bool via_tcp);
  std::uint16_t open_service(const std::string& name, bool via_tcp);

  PhoneSpec spec_;
  std::string private_key_pem_, public_key_pem_;
  ios::io::CancelPtr cancel_ = std::make_shared<ios::io::Cancel>();
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::set<std::string> trusted_;
  std::size_t pair_attempts_ = 0;
  std::vector<std::string> pair_host_ids_;
  bool tapped_ = false;
  struct OpenService {
    std::string name;
    std::uint64_t start;
  };
  std::map<std::uint16_t, OpenService> service_ports_;
  std::uint64_t service_starts_ = 0;
  std::map<std::string, std::function<void(ios::io::StreamPtr)>> tls_services_;
  std::vector<Listener> service_listeners_;
  std::vector<LocationCommand> locations_;
  std::vector<std::uint64_t> location_starts_;  // beside locations_
  std::vector<std::string> requests_, services_, mounter_;
  ios::io::Bytes image_, signature_, trust_cache_;
  std::string mounted_type_;
  bool mounted_;
  std::vector<ios::plist::Plist> assertions_;
  std::vector<std::uint64_t> amfi_;
  bool wifi_enabled_ = false;
  int sessions_ = 0;
  std::optional<Listener> wifi_;
  std::string tcp_address_ = "127.0.0.1";
  ThreadGroup threads_;
};

}  // namespace zelvor::fakes
