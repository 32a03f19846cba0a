#pragma once
// RemotePairing, the host's side: the "RPPairing" control channel (JSON messages with a u16 big-endian
// length), the handshake, pair-verify with a stored record, pair-setup (SRP, M1 to M6) that makes a
// record, and the encrypted requests that follow (createListener, createRemoteUnlockKey).
//
// The same protocol runs over the USB lockdown service (pairing) and over TCP to the phone's Wi-Fi
// pairing port (tunnels). Synchronous with deadlines, like ios/io; a Cancel on the stream ends every wait.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ios/io/io.h"
#include "ios/rpair/crypto.h"
#include "ios/rpair/remote_record.h"

namespace zelvor::ios::rpair {

// The failure kinds of this module.
// The pairing was just made and saved; the phone has closed the channel, so connect again to use it.
Error remote_pairing_completed_error();
// The phone said no to pair-setup (or its user did).
Error user_denied_pairing_error(const std::string& why);

inline constexpr int WIRE_PROTOCOL_VERSION = 19;
inline constexpr std::size_t MAX_MESSAGE = 0xFFFF;

// "RPPairing" + u16 big-endian length + JSON text.
Bytes rppairing_frame(const nlohmann::json& message);
// Reads one frame. ValueError for a wrong magic or text that is not JSON; ConnectionFailedError at the end.
nlohmann::json rppairing_read(io::Stream& stream, io::Deadline deadline);

struct RemotePairingOptions {
  std::chrono::milliseconds limit{20000};  // each exchange with the phone
  io::Deadline until = io::NO_DEADLINE;    // and no exchange past this moment
  std::string host_name;                   // shown on the phone; this PC's name when empty
  RemotePairRecordStore store = RemotePairRecordStore::defaults();
};

// The outcome of pair-verify.
enum class Verify { ACCEPTED, REFUSED };

class RemotePairing {
 public:
  // `stream` stays the caller's; `identifier` names the phone's record (its UDID).
  RemotePairing(io::Stream& stream, std::string identifier, RemotePairingOptions options = {});

  // The opening exchange; returns the phone's handshake answer (peerDeviceInfo, deviceOptions, ...).
  const nlohmann::json& handshake();
  // Pair-verify with `record`. REFUSED when the phone does not know the record (it answers with an
  // Error item) or does not prove it is the phone the record was made with; the phone is told.
  Verify pair_verify(const RemotePairRecord& record);
  // Pair-setup with the default code: M1 to M6, the encrypted createRemoteUnlockKey, then the record is
  // saved under the identifier. PairingError when a proof or signature fails; UserDeniedPairingError
  // when the phone refuses.
  RemotePairRecord pair_setup();
  // Handshake, then pair-verify with the stored record; when that fails and `autopair` is set,
  // pair-setup, which ends with RemotePairingCompletedError. Without `autopair` a refused verify is a
  // PairingError.
  void connect(bool autopair);

  // One encrypted request (after a verify or a setup); returns the phone's answer object. The phone's
  // error answer becomes a RemotePairingError with its description.
  nlohmann::json encrypted_request(const nlohmann::json& request);
  // Asks the phone for a tunnel listener reached with TLS-PSK; returns its TCP port.
  std::uint16_t create_tcp_listener();

  // The secret of the session (pair-verify's X25519 result, or pair-setup's SRP key): the TLS pre-shared
  // key of the tunnel.
  const Bytes& session_secret() const { return secret_; }
  const nlohmann::json& peer_info() const { return handshake_; }

 private:
  void send_plain(const nlohmann::json& body);
  nlohmann::json receive_plain();
  void send_pairing_data(const Bytes& tlv, const char* kind, bool start_new_session, bool with_host);
  Bytes receive_pairing_data();
  void send_verify_failed();
  void start_main_keys();
  io::Deadline deadline() const { return std::min(io::after(options_.limit), options_.until); }

  io::Stream& stream_;
  std::string identifier_;
  RemotePairingOptions options_;
  nlohmann::json handshake_;
  std::uint64_t sequence_ = 0;
  std::uint64_t encrypted_sequence_ = 0;
  Bytes secret_, client_key_, server_key_;
};

// A new random host identifier (an upper-case UUID).
std::string new_host_identifier();
// The identifier pymobiledevice3 used before its records kept one: the version 3 UUID of the host name
// in the DNS namespace, in upper case. Records without a host identifier are verified with it.
std::string name_based_host_identifier(const std::string& host_name);

}  // namespace zelvor::ios::rpair
