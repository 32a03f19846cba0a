#pragma once
// Our own lockdown client (device port 62078) over any stream: values, session with TLS, services,
// pairing. Synchronous with deadlines, like ios/io.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ios/io/io.h"
#include "ios/lockdown/certificates.h"
#include "ios/lockdown/pair_record.h"
#include "ios/plist/plist.h"

namespace zelvor::ios::lockdown {

inline constexpr std::uint16_t LOCKDOWN_PORT = 62078;

// Failure kinds for lockdown "Error" answers; anything unknown becomes "LockdownError".
Error lockdown_error(const std::string& phone_error, const std::string& request);

// Opens a raw connection to a port of the same phone (usbmux or TCP).
using Connector = std::function<io::StreamPtr(std::uint16_t port)>;

struct Options {
  std::string label = "zelvor";
  std::chrono::milliseconds request_timeout{20'000};
  // Pair when the phone has no record for us (USB only; Wi-Fi cannot pair).
  bool autopair = true;
  // With autopair off: a phone that has no record for us, or no longer trusts ours, leaves the client
  // open and unpaired (paired() false) instead of failing, so that the caller can ask it to pair with
  // pair_and_start_session() as often as it likes on this one connection.
  bool stay_unpaired = false;
  // How long to keep re-sending Pair while the Trust dialog is open; 0: one attempt.
  std::chrono::milliseconds pair_timeout{0};
  std::chrono::milliseconds pair_retry_interval{1'000};
  PairRecordStore store = PairRecordStore::defaults();
  // The host's BUID for new pairings; empty: ask usbmuxd.
  std::string system_buid;
  io::CancelPtr cancel;
};

class LockdownClient {
 public:
  // Takes the plain stream to port 62078; does nothing on the wire yet.
  LockdownClient(io::StreamPtr stream, Connector connector, std::string udid, Options options,
                 std::optional<std::uint32_t> usbmux_device_id = std::nullopt);

  // QueryType, values, then pairing (if needed and allowed) and StartSession with TLS.
  void handshake();

  std::string query_type();
  // Domain and key may be empty. KeyError-like "MissingValueError" when the phone has no such value.
  plist::Plist get_value(const std::string& domain = "", const std::string& key = "");
  void set_value(const std::string& domain, const std::string& key, plist::Plist value);
  void start_session(const PairRecord& record);
  void stop_session();
  // Pairs with fresh certificates; the Trust dialog states are failures of their own kind. A repeated
  // call on the same client after such a failure re-sends the same request (same certificates and host
  // identity), as the phone expects while its Trust dialog is up.
  PairRecord pair();
  // pair(), then the session with the new record and the phone's values read again.
  void pair_and_start_session();
  // A connection to the named service, with TLS when the phone asks for it.
  io::StreamPtr start_service(const std::string& name, bool send_escrow_bag = false);
  // Sends one request and returns the answer (Error answers become failures).
  plist::Plist request(plist::Plist message, bool check_error = true);

  const std::string& udid() const { return udid_; }
  const plist::Plist& all_values() const { return all_values_; }
  std::string product_version() const;
  bool session_active() const { return session_active_; }
  bool paired() const { return record_.has_value(); }
  const std::optional<PairRecord>& pair_record() const { return record_; }
  // The phone's DeveloperModeStatus (iOS 16+); none when the phone has no such value.
  std::optional<bool> developer_mode_status();
  void set_enable_wifi_connections(bool on);
  io::Deadline deadline() const { return io::after(options_.request_timeout); }
  const Options& options() const { return options_; }

 private:
  struct PendingPairing {
    PairingCertificates certificates;
    std::string host_id, buid;
  };
  PairRecord pair_once(const PendingPairing& p);
  // Reads the phone's values in the session and keeps our copy of the record up to date.
  void refresh_values();
  io::StreamPtr stream_;
  Connector connector_;
  std::string udid_;
  Options options_;
  std::optional<std::uint32_t> usbmux_device_id_;
  plist::Plist all_values_ = plist::Plist::dict();
  std::optional<PairRecord> record_;
  std::optional<PendingPairing> pending_;
  bool session_active_ = false;
  std::string session_id_;  // from StartSession's answer
};

// Over usbmuxd: the device with this serial ("" for any) and connection type ("" for any, "USB", "Network").
// DeviceNotFoundError when there is none.
std::unique_ptr<LockdownClient> create_using_usbmux(const std::string& serial,
                                                    const std::string& connection_type = "",
                                                    Options options = {});
// Over the network straight to the phone (Wi-Fi): needs a stored pair record; never pairs.
std::unique_ptr<LockdownClient> create_using_mobdev2(const std::string& address, const std::string& udid,
                                                     Options options = {},
                                                     std::uint16_t port = LOCKDOWN_PORT);

// (major, minor) of a version text: ".0" appended, the first two dotted parts as decimal numbers.
// ValueError when a part is not a whole number.
std::pair<int, int> parse_version(const std::string& version);

}  // namespace zelvor::ios::lockdown
