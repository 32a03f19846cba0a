/*
 * Talks to the phone's lockdown service as property-list requests and answers over one stream,
 * which start_session() may wrap in TLS and stop_session() unwraps again. handshake() drives the
 * usual order: check the mode, read the values, find or make a pair record, open the session, read
 * the values again. Every exchange passes through request(), which turns the phone's error names
 * into Error kinds, and those kinds decide whether to retry, pair anew or give up. The record kept
 * from the session later supplies the TLS identity and escrow bag for services. The two factory
 * functions differ in how they reach a port and in whether pairing is allowed.
 */
#include "ios/lockdown/lockdown.h"

#include <charconv>
#include <cstdio>
#include <map>
#include <thread>

#include "ios/io/socket.h"
#include "ios/io/uuid.h"
#include "ios/usbmux/usbmux.h"
#include "platform/host.h"

namespace zelvor::ios::lockdown {

namespace {

// The name goes to the phone in the Pair request, so an empty one is replaced.
std::string host_name() {
  std::string name = platform::host_name();
  return name.empty() ? "Zelvor" : name;
}

// The same host certificate and key identify this PC for the lockdown session and for each service
// that asks for TLS.
io::TlsOptions client_tls(const PairRecord& r) { return {false, r.host_certificate, r.host_private_key, {}}; }

}  // namespace

namespace {

// The kind steers the callers: a pending dialog makes pair() try again, an invalid host identity
// makes handshake() pair anew, and a missing value becomes "none" in developer_mode_status().
// Changing a kind in the table changes that flow, not just the message.
struct KnownError {
  const char* phone_error;
  Kind kind;
  const char* sentence;
};

const KnownError KNOWN_ERRORS[] = {
    {"PairingDialogResponsePending", Kind::PairingDialogResponsePendingError,
     "Tap Trust on the iPhone and enter its passcode."},
    {"UserDeniedPairing", Kind::UserDeniedPairingError, "The iPhone user refused to trust this PC."},
    {"PasswordProtected", Kind::PasswordRequiredError, "Unlock the iPhone with its passcode and try again."},
    {"InvalidHostID", Kind::InvalidHostIDError,
     "The iPhone no longer trusts this PC. Connect it by USB and trust it."},
    {"InvalidService", Kind::InvalidServiceError, "The iPhone does not offer the service asked for."},
    {"SessionInactive", Kind::SessionInactiveError, "The lockdown session is not active."},
    {"GetProhibited", Kind::GetProhibitedError, "The iPhone does not give this value out."},
    {"MissingValue", Kind::MissingValueError, "The iPhone has no such value."},
};

}  // namespace

// Names are compared exactly. An unlisted error "Foo" to a Pair request gives a LockdownError
// reading "The iPhone refused Pair: Foo".
Error lockdown_error(const std::string& phone_error, const std::string& request) {
  for (const auto& k : KNOWN_ERRORS)
    if (phone_error == k.phone_error) return Error(k.kind, k.sentence);
  return Error(Kind::LockdownError, "The iPhone refused " + request + ": " + phone_error);
}

LockdownClient::LockdownClient(io::StreamPtr stream, Connector connector, std::string udid, Options options,
                               std::optional<std::uint32_t> usbmux_device_id)
    : stream_(std::move(stream)),
      connector_(std::move(connector)),
      udid_(std::move(udid)),
      options_(std::move(options)),
      usbmux_device_id_(usbmux_device_id) {}

// The request's name is read first because a refusal is reported with it. Sending and receiving
// each get a fresh deadline, so with the default 20 seconds one call can take up to about 40. With
// `check_error` off, the caller gets the answer with its "Error" entry still inside.
plist::Plist LockdownClient::request(plist::Plist message, bool check_error) {
  if (!stream_) throw io::connection_failed("The lockdown connection is closed.");
  std::string name = message.get_string("Request").value_or("");
  message.set("Label", options_.label);
  plist::send(*stream_, message, deadline());
  plist::Plist answer = plist::receive(*stream_, deadline(), 4u << 20);
  if (check_error) {
    if (auto err = answer.get_string("Error")) throw lockdown_error(*err, name);
  }
  return answer;
}

std::string LockdownClient::query_type() {
  auto m = plist::Plist::dict();
  m.set("Request", "QueryType");
  return request(std::move(m)).get_string("Type").value_or("");
}

// Empty arguments are left out of the request instead of being sent as empty strings. handshake()
// and refresh_values() leave out both to fetch the phone's general values in one dictionary.
plist::Plist LockdownClient::get_value(const std::string& domain, const std::string& key) {
  auto m = plist::Plist::dict();
  m.set("Request", "GetValue");
  if (!domain.empty()) m.set("Domain", domain);
  if (!key.empty()) m.set("Key", key);
  plist::Plist answer = request(std::move(m));
  plist::View v = answer.view().get("Value");
  if (!v)
    throw Error(Kind::MissingValueError, "The iPhone has no value " + (key.empty() ? domain : key) + ".");
  return v.copy();
}

// The answer is dropped; a refusal by the phone shows up as the Error thrown by request().
void LockdownClient::set_value(const std::string& domain, const std::string& key, plist::Plist value) {
  auto m = plist::Plist::dict();
  m.set("Request", "SetValue");
  if (!domain.empty()) m.set("Domain", domain);
  m.set("Key", key).set("Value", std::move(value));
  request(std::move(m));
}

// The StartSession exchange itself still runs on the stream as it was; only after the answer asks
// for it is that stream wrapped in TLS. The record and the active flag are set last, so a failed
// request or TLS start does not leave the client marked as paired by this call.
void LockdownClient::start_session(const PairRecord& record) {
  auto m = plist::Plist::dict();
  m.set("Request", "StartSession").set("HostID", record.host_id).set("SystemBUID", record.system_buid);
  plist::Plist answer = request(std::move(m));
  session_id_ = answer.get_string("SessionID").value_or("");
  if (answer.get_bool("EnableSessionSSL").value_or(false))
    stream_ = io::start_tls(std::move(stream_), client_tls(record), deadline());
  record_ = record;
  session_active_ = true;
}

// Does nothing without a session. The request has to go out while TLS is still up, and only then
// is TLS taken off, so that the plain connection can carry further requests. If the request fails,
// the session still counts as active.
void LockdownClient::stop_session() {
  if (!session_active_) return;
  auto m = plist::Plist::dict();
  m.set("Request", "StopSession");
  if (!session_id_.empty()) m.set("SessionID", session_id_);  // the phone ends only the session it is told of
  request(std::move(m));
  session_active_ = false;
  session_id_.clear();
  // A session opened without EnableSessionSSL has no TLS layer to take off, and its stream stays
  // as it is.
  if (auto* tls = dynamic_cast<io::TlsStream*>(stream_.get()))
    stream_ = tls->shutdown_and_release(deadline());
}

// One Pair exchange. The phone is sent the three certificates and the host identity but neither
// private key; those go only into the record returned here, together with the escrow bag from the
// phone's answer. The Wi-Fi address comes from all_values_, so the values should have been read
// before.
PairRecord LockdownClient::pair_once(const PendingPairing& p) {
  const PairingCertificates& certs = p.certificates;
  const std::string& host_id = p.host_id;
  const std::string& buid = p.buid;
  auto record = plist::Plist::dict();
  record.set("DeviceCertificate", plist::Plist::data(certs.device_certificate));
  record.set("HostCertificate", plist::Plist::data(certs.host_certificate));
  record.set("RootCertificate", plist::Plist::data(certs.root_certificate));
  record.set("HostID", host_id).set("SystemBUID", buid);
  std::string wifi = all_values_.get_string("WiFiAddress").value_or("");
  if (!wifi.empty()) record.set("WiFiMACAddress", wifi);
  auto options = plist::Plist::dict();
  options.set("ExtendedPairingErrors", true);
  auto m = plist::Plist::dict();
  m.set("Request", "Pair").set("PairRecord", record).set("HostName", host_name()).set("ProtocolVersion", "2");
  m.set("PairingOptions", options);
  plist::Plist answer = request(std::move(m));
  PairRecord r;
  r.host_id = host_id;
  r.system_buid = buid;
  r.host_certificate = certs.host_certificate;
  r.host_private_key = certs.host_private_key;
  r.root_certificate = certs.root_certificate;
  r.root_private_key = certs.root_private_key;
  r.device_certificate = certs.device_certificate;
  r.escrow_bag = answer.get_data("EscrowBag").value_or(io::Bytes{});
  r.wifi_mac_address = wifi;
  return r;
}

// Needs a valid identifier before anything is sent, because the record is stored under it. The
// public key is requested on each call, but it goes into certificates only when no pairing is
// pending. An attempt that fails leaves pending_ in place for the next call, and success clears
// it.
PairRecord LockdownClient::pair() {
  if (!is_valid_udid(udid_)) throw value_error("Not a phone identifier: " + udid_.substr(0, 64));
  plist::Plist key = get_value("", "DevicePublicKey");
  std::string pem;
  // The key may arrive as data or as a string; any other type leaves `pem` empty and is reported
  // as a pairing failure.
  if (auto d = key.view().as_data())
    pem = plist::to_string(*d);
  else if (auto s = key.view().as_string())
    pem = *s;
  if (pem.empty()) throw Error(Kind::PairingError, "The iPhone did not give its public key.");
  if (!pending_) {
    std::string buid = options_.system_buid.empty() ? usbmux::read_buid() : options_.system_buid;
    // Fresh keys and a fresh host identity for every pairing: nothing is signed with a key built into us.
    pending_ = PendingPairing{make_pairing_certificates(pem), io::random_uuid(), buid};
  }
  // Another attempt is made only if the wait before it still ends in time. With a timeout of 0 and
  // an interval of 1 second the first pending answer is thrown on at once; with 10 seconds, a new
  // attempt may begin until the tenth.
  auto until = io::Clock::now() + options_.pair_timeout;
  for (;;) {
    try {
      PairRecord r = pair_once(*pending_);
      pending_.reset();
      // Passing the usbmux device id makes the store offer the record to usbmuxd as well; a client
      // without one saves only our own copy.
      options_.store.save(udid_, r, usbmux_device_id_);
      return r;
    } catch (const Error& e) {
      if (e.kind() != Kind::PairingDialogResponsePendingError ||
          io::Clock::now() + options_.pair_retry_interval > until)
        throw;
    }
    // The wait is cut into 20 ms naps so that a cancel is noticed quickly instead of after the
    // whole interval.
    auto wake = io::Clock::now() + options_.pair_retry_interval;
    while (io::Clock::now() < wake) {
      if (options_.cancel && options_.cancel->cancelled()) throw io::cancelled_error();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

// Leaves the client either with an open session or, when the options allow it, open but unpaired;
// other outcomes are thrown. In the unpaired case all_values_ holds only what the phone gave
// outside a session.
void LockdownClient::handshake() {
  std::string type = query_type();
  if (type != "com.apple.mobile.lockdown")
    throw Error(Kind::IncorrectModeError, "The phone is not in normal mode (it answered " + type + ").");
  all_values_ = get_value();
  // A client made without an identifier learns it here, before the store is searched by it.
  if (udid_.empty()) udid_ = all_values_.get_string("UniqueDeviceID").value_or("");
  std::optional<PairRecord> record = is_valid_udid(udid_) ? options_.store.find(udid_) : std::nullopt;
  const bool leave_unpaired = !options_.autopair && options_.stay_unpaired;
  if (!record) {
    if (leave_unpaired) return;
    if (!options_.autopair)
      throw Error(Kind::NotPairedError, "This PC has no pair record for the iPhone " + udid_ +
                                            ". Connect it by USB and trust this PC.");
    record = pair();
  }
  try {
    start_session(*record);
  } catch (const Error& e) {
    // Only a refused host identity is worth a new pairing; TLS and connection failures are passed
    // on with the stored record left alone.
    if (e.kind() != Kind::InvalidHostIDError) throw;
    if (leave_unpaired) return;
    if (!options_.autopair) throw;
    record = pair();  // the phone forgot us (for example after "Reset Location & Privacy")
    start_session(*record);
  }
  refresh_values();
}

// Meant for a client that handshake() left unpaired. A pending Trust dialog is thrown from pair()
// before any session is tried, so the call can simply be repeated.
void LockdownClient::pair_and_start_session() {
  PairRecord record = pair();
  start_session(record);
  refresh_values();
}

// Requires record_, which start_session() sets; both callers run it right after that.
void LockdownClient::refresh_values() {
  all_values_ = get_value();
  // Keep our own copy with the phone's Wi-Fi MAC: the Wi-Fi search matches announcements by it, and
  // usbmuxd's records do not carry it.
  std::string wifi = all_values_.get_string("WiFiAddress").value_or("");
  if (!wifi.empty() && record_->wifi_mac_address != wifi && is_valid_udid(udid_)) {
    record_->wifi_mac_address = wifi;
    try {
      // Without a device id the store writes only our own file and does not offer the record to
      // usbmuxd again.
      options_.store.save(udid_, *record_, std::nullopt);
    } catch (const std::exception&) {
      // Not fatal: the session is open; the copy is made again next time.
    }
  }
}

std::string LockdownClient::product_version() const {
  return all_values_.get_string("ProductVersion").value_or("");
}

// "None" covers both ways a value can be missing: the phone answers MissingValue, or its answer
// has no Value entry. Other errors are passed on, so a lost connection is not taken for an old
// phone.
std::optional<bool> LockdownClient::developer_mode_status() {
  try {
    return get_value("com.apple.security.mac.amfi", "DeveloperModeStatus").view().as_bool();
  } catch (const Error& e) {
    if (e.kind() == Kind::MissingValueError) return std::nullopt;
    throw;
  }
}

void LockdownClient::set_enable_wifi_connections(bool on) {
  set_value("com.apple.mobile.wireless_lockdown", "EnableWifiConnections", plist::Plist::boolean(on));
}

// The phone opens a port for the service and names it in the answer; the service is then reached
// by a new connection through connector_, while lockdown keeps its own stream. The escrow bag is
// added only if asked for and present in the record.
io::StreamPtr LockdownClient::start_service(const std::string& name, bool send_escrow_bag) {
  auto m = plist::Plist::dict();
  m.set("Request", "StartService").set("Service", name);
  if (send_escrow_bag && record_ && !record_->escrow_bag.empty())
    m.set("EscrowBag", plist::Plist::data(record_->escrow_bag));
  plist::Plist answer = request(std::move(m));
  auto port = answer.get_integer("Port");
  // Checked before the cast to 16 bits, which would otherwise turn 65537 into port 1.
  if (!port || *port == 0 || *port > 65535)
    throw Error(Kind::StartServiceError, "The iPhone did not start the service " + name + ".");
  io::StreamPtr s = connector_(static_cast<std::uint16_t>(*port));
  if (answer.get_bool("EnableServiceSSL").value_or(false)) {
    if (!record_) throw Error(Kind::NotPairedError, "The service " + name + " needs a paired session.");
    s = io::start_tls(std::move(s), client_tls(*record_), deadline());
  }
  return s;
}

std::unique_ptr<LockdownClient> create_using_usbmux(const std::string& serial,
                                                    const std::string& connection_type, Options options) {
  auto device = usbmux::find_device(serial, connection_type);
  if (!device)
    throw Error(Kind::DeviceNotFoundError, serial.empty() ? std::string("No iPhone is connected.")
                                                          : "The iPhone " + serial + " is not connected.");
  // Taken out before `options` is moved into the client, since the connector needs it for later
  // connections.
  io::CancelPtr cancel = options.cancel;
  auto stream = usbmux::connect(*device, LOCKDOWN_PORT, cancel);
  usbmux::Device d = *device;
  // The connector holds its own copy of the device, so services are opened on the same phone even
  // if others are plugged in later.
  auto client = std::make_unique<LockdownClient>(
      std::move(stream), [d, cancel](std::uint16_t port) { return usbmux::connect(d, port, cancel); },
      d.serial, std::move(options), d.device_id);
  client->handshake();
  return client;
}

std::unique_ptr<LockdownClient> create_using_mobdev2(const std::string& address, const std::string& udid,
                                                     Options options, std::uint16_t port) {
  options.autopair = false;  // pairing needs the cable
  // Copied now because `options` is moved away below, while the connector still needs the timeout
  // for each service connection.
  auto timeout = options.request_timeout;
  io::CancelPtr cancel = options.cancel;
  // Keepalive on lockdown and on every service connection: a phone that leaves the network without
  // closing is noticed.
  auto stream = io::connect_tcp(address, port, io::after(timeout), cancel);
  io::set_keepalive(stream->native_fd());
  auto client = std::make_unique<LockdownClient>(
      std::move(stream),
      [address, timeout, cancel](std::uint16_t p) {
        auto service = io::connect_tcp(address, p, io::after(timeout), cancel);
        io::set_keepalive(service->native_fd());
        return service;
      },
      udid, std::move(options));
  client->handshake();
  // Possible only after the handshake, which reads the phone's values. Another phone may by now
  // have the address; an empty `udid` accepts whichever answers.
  if (!udid.empty() && client->all_values().get_string("UniqueDeviceID").value_or(udid) != udid)
    throw io::connection_failed("The phone at " + address + " is not " + udid + ".");
  return client;
}

std::pair<int, int> parse_version(const std::string& version) {
  std::string text = version + ".0";
  auto part = [&](std::size_t& pos) {
    std::size_t end = text.find('.', pos);
    std::string p = text.substr(pos, end - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    int v = 0;
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    // from_chars accepts a minus sign and stops quietly at the first non-digit, so both are
    // checked here: "-1" and "4b" are refused, as is a number too large for int.
    if (p.empty() || p[0] == '-' || ec != std::errc() || ptr != p.data() + p.size())
      throw value_error("invalid literal for int() with base 10: '" + p + "'");
    return v;
  };
  std::size_t pos = 0;
  int major = part(pos);
  int minor = part(pos);
  return {major, minor};
}

}  // namespace zelvor::ios::lockdown
