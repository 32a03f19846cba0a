/*
 * Plays the phone's side of lockdown and of the services it starts, with answers chosen by the
 * phone's spec. A connection enters through serve, for USB, or through the Wi-Fi listener, and
 * runs the lockdown loop; StartService then opens a numbered port whose connection goes to the
 * matching service handler. Connections are handled on different threads, and what they record or
 * change is guarded by one mutex, which the public getters also take. Helpers that lock it
 * themselves must not be called while it is held. Destruction cancels the waiting streams first
 * and joins the threads afterwards.
 */
#include "tests/fakes/lib/ios_fake_phone.h"

#include <algorithm>
#include <iostream>

#include "ios/io/bytes.h"
#include "ios/lockdown/certificates.h"
#include "ios/lockdown/lockdown.h"
#include "ios/plist/plist.h"

using namespace std::chrono_literals;
namespace io = zelvor::ios::io;
namespace lockdown = zelvor::ios::lockdown;
using zelvor::ios::plist::Plist;

namespace zelvor::fakes {

namespace {

constexpr std::uint16_t LOCKDOWN = 62078;
// Bounds each read or write inside an exchange. Waiting for a client's next request uses
// NO_DEADLINE instead, since an idle connection is normal.
constexpr auto IO_LIMIT = 20s;

const char* const MOUNTER = "com.apple.mobile.mobile_image_mounter";
const char* const SIMULATE = "com.apple.dt.simulatelocation";
const char* const AMFI = "com.apple.amfi.lockdown";
const char* const ASSERTION = "com.apple.mobile.assertion_agent";

io::TlsOptions server_tls() {
  const auto& id = self_signed("fake iPhone");
  return {true, id.certificate_pem, id.private_key_pem, {}};
}

// A version that cannot be parsed counts as older than any major asked for. For major 17, "17.4"
// gives true and "16.7" gives false.
bool version_at_least(const std::string& v, int major) {
  try {
    return lockdown::parse_version(v).first >= major;
  } catch (...) {
    return false;
  }
}

// Frames a message as the phone would; ZERO_BYTE in a text becomes a zero byte on the wire.
void send_answer(io::Stream& s, const Plist& p) {
  std::string xml = p.to_xml();
  const std::string mark = ZERO_BYTE;
  // The marks are replaced before the length is written, so the prefix counts the bytes really
  // sent. A text of 300 bytes is preceded by 00 00 01 2C, the length in big-endian order.
  for (std::size_t at; (at = xml.find(mark)) != std::string::npos;) xml.replace(at, mark.size(), 1, '\0');
  io::Bytes out;
  io::put_be(out, xml.size(), 4);
  out.insert(out.end(), xml.begin(), xml.end());
  s.write_all(out, io::after(IO_LIMIT));
}

Plist error_answer(const std::string& request, const std::string& error) {
  auto p = Plist::dict();
  p.set("Request", request).set("Error", error);
  return p;
}

}  // namespace

FakePhone::FakePhone(PhoneSpec spec) : spec_(std::move(spec)), mounted_(spec_.image_mounted) {
  // An image mounted from the start needs a type for later lookups: version 17.4 gives
  // "Personalized", 16.7 gives "Developer".
  if (mounted_) mounted_type_ = version_at_least(spec_.product_version, 17) ? "Personalized" : "Developer";
  private_key_pem_ = lockdown::new_rsa_private_key_pem();
  public_key_pem_ = lockdown::rsa_public_key_pkcs1_pem(private_key_pem_);
  // The TLS identity is made once per process and its RSA key can take seconds on a loaded machine: make
  // it here, before any exchange, so no client's time limit pays for it.
  server_tls();
}

FakePhone::~FakePhone() {
  // The threads use this object's members and may be waiting without a deadline, so they are woken
  // by the cancel before they are joined.
  cancel_->cancel();
  threads_.join_all();
}

// Only signals the streams and loops to stop; the threads are joined in the destructor.
void FakePhone::shut_down() { cancel_->cancel(); }

bool FakePhone::listening(std::uint16_t port) {
  std::lock_guard lock(mutex_);
  return port == LOCKDOWN || service_ports_.count(port) > 0;
}

// Lockdown's port can be used again and again, but a service port is good for one connection: its
// entry is removed before serving, and a second connection to it is dropped.
void FakePhone::serve(std::uint16_t port, io::StreamPtr stream) {
  if (port == LOCKDOWN) return lockdown(std::move(stream), false);
  OpenService service;
  {
    std::lock_guard lock(mutex_);
    auto it = service_ports_.find(port);
    if (it == service_ports_.end()) return;
    service = it->second;
    service_ports_.erase(it);
  }
  serve_service(service.name, service.start, std::move(stream));
}

std::uint16_t FakePhone::listen_wifi() { return listen_wifi("127.0.0.1", 0); }

std::uint16_t FakePhone::listen_wifi(const std::string& address, std::uint16_t wanted) {
  std::lock_guard lock(mutex_);
  tcp_address_ = address;
  // The first call creates the listener, and a later call gets that listener's port whatever
  // number it asks for.
  if (!wifi_) wifi_.emplace(Listener::tcp(wanted, address));
  std::uint16_t port = wifi_->port();
  threads_.spawn([this] {
    while (io::StreamPtr s = wifi_->next(cancel_)) {
      // std::function requires a copyable callable and a stream pointer can only be moved, so the
      // stream travels in a shared holder.
      auto shared = std::make_shared<io::StreamPtr>(std::move(s));
      threads_.spawn([this, shared] { lockdown(std::move(*shared), true); });
    }
  });
  return port;
}

Plist FakePhone::values(bool in_session) const {
  auto v = Plist::dict();
  v.set("BuildVersion", spec_.build_version)
      .set("DeviceClass", "iPhone")
      .set("ProductType", spec_.product_type);
  v.set("ProductVersion", spec_.product_version).set("UniqueDeviceID", spec_.udid);
  v.set("ProductName", "iPhone OS").set("HardwareModel", "D63AP").set("WiFiAddress", spec_.wifi_address);
  v.set("DevicePublicKey", Plist::data(public_key_pem_));
  // These values are given only inside a session; a request for DeviceName before StartSession is
  // answered with MissingValue.
  if (in_session) {
    if (!spec_.device_name.empty()) v.set("DeviceName", spec_.device_name);
    v.set("UniqueChipID", Plist::integer(spec_.unique_chip_id));
    v.set("CPUArchitecture", "arm64e").set("TimeZone", "Europe/Paris").set("ActivationState", "Activated");
    v.set("SerialNumber", "F2LXK0AAAAAA").set("PasswordProtected", true);
  }
  return v;
}

// Computes the answer to one request without touching the stream. It reports through session,
// which it sets or clears, and start_tls_host, which it fills when TLS must follow; the lockdown
// loop acts on both after sending the answer. Refusals are returned as error answers, not thrown.
Plist FakePhone::handle(const Plist& req, std::string& session, std::string& start_tls_host, bool via_tcp) {
  std::string r = req.get_string("Request").value_or("");
  auto ok = Plist::dict();
  ok.set("Request", r);
  if (r == "QueryType") {
    ok.set("Type", spec_.query_type);
    return ok;
  }
  if (r == "GetValue") {
    std::string domain = req.get_string("Domain").value_or("");
    std::string key = req.get_string("Key").value_or("");
    if (!domain.empty()) {
      ok.set("Domain", domain);
      if (!key.empty()) ok.set("Key", key);
      // The session is tested before the domain, so without one even an unknown domain gives
      // GetProhibited and not MissingValue.
      if (session.empty()) return error_answer(r, "GetProhibited");
      std::lock_guard lock(mutex_);
      // A phone whose spec leaves developer_mode unset falls through to MissingValue, as if it did
      // not know the key.
      if (domain == "com.apple.security.mac.amfi" && key == "DeveloperModeStatus" && spec_.developer_mode)
        return ok.set("Value", *spec_.developer_mode);
      if (domain == "com.apple.mobile.wireless_lockdown" && key == "EnableWifiConnections")
        return ok.set("Value", wifi_enabled_);
      return error_answer(r, "MissingValue");
    }
    Plist all = values(!session.empty());
    if (key.empty()) return ok.set("Value", all);
    ok.set("Key", key);
    auto v = all.view().get(key);
    if (!v) return error_answer(r, "MissingValue");
    return ok.set("Value", v.copy());
  }
  if (r == "SetValue") {
    if (session.empty()) return error_answer(r, "SessionInactive");
    if (req.get_string("Domain") == "com.apple.mobile.wireless_lockdown" &&
        req.get_string("Key") == "EnableWifiConnections") {
      std::lock_guard lock(mutex_);
      // A missing or non-boolean Value switches Wi-Fi connections off.
      wifi_enabled_ = req.get_bool("Value").value_or(false);
      return ok;
    }
    return error_answer(r, "SetProhibited");
  }
  if (r == "Pair") {
    auto rec = req.view().get("PairRecord");
    std::string host_id = rec.get("HostID").as_string().value_or("");
    auto cert = rec.get("DeviceCertificate").as_data();
    if (host_id.empty() || !cert) return error_answer(r, "InvalidPairRecord");
    // The device certificate must carry our own public key, signed by the host's root.
    auto root = rec.get("RootCertificate").as_data();
    if (!root || !lockdown::certificate_signed_by(ios::plist::to_string(*cert), ios::plist::to_string(*root)))
      return error_answer(r, "InvalidPairRecord");
    std::lock_guard lock(mutex_);
    // Recorded before the scripted answers are applied, so refused attempts are listed too, but
    // malformed records rejected above are not.
    pair_host_ids_.push_back(host_id);
    std::size_t n = pair_attempts_++;
    if (!tapped_) {
      // With answers {A, B} the first attempt gets A and the second B. The third is trusted if
      // pair_succeeds_after_answers is set and otherwise gets B again. Without scripted answers
      // the first attempt succeeds.
      if (n < spec_.pair_answers.size()) return error_answer(r, spec_.pair_answers[n]);
      if (!spec_.pair_succeeds_after_answers && !spec_.pair_answers.empty())
        return error_answer(r, spec_.pair_answers.back());
    }
    trusted_.insert(host_id);
    return ok.set("EscrowBag", Plist::data(std::string("fake-escrow-bag")));
  }
  if (r == "ValidatePair") {
    std::string host_id = req.view().get("PairRecord").get("HostID").as_string().value_or("");
    if (!trusts(host_id)) return error_answer(r, "InvalidHostID");
    return ok;
  }
  if (r == "StartSession") {
    std::string host_id = req.get_string("HostID").value_or("");
    if (!trusts(host_id)) return error_answer(r, "InvalidHostID");
    // Static, so session IDs stay distinct across all phones in the process. The text has 36
    // characters plus its zero and fits the buffer of 40.
    static std::atomic<unsigned> counter{0};
    char id[40];
    std::snprintf(id, sizeof id, "5E551D00-0000-4000-8000-%012X", ++counter);
    session = id;
    // Tells the lockdown loop to start TLS once this answer has gone out in plain text.
    start_tls_host = host_id;
    {
      std::lock_guard lock(mutex_);
      ++sessions_;
    }
    return ok.set("SessionID", session).set("EnableSessionSSL", true);
  }
  if (r == "StopSession") {
    // The phone ends only the session it is told of.
    auto id = req.get_string("SessionID");
    if (!id) return error_answer(r, "MissingSessionID");
    if (*id != session) return error_answer(r, "InvalidSessionID");
    // The emptied session is the loop's signal to leave TLS after the answer.
    session.clear();
    return ok;
  }
  if (r == "StartService") {
    std::string name = req.get_string("Service").value_or("");
    if (session.empty()) return error_answer(r, "SessionInactive");
    bool extra = false;
    {
      // The lock covers only this lookup, because image_mounted() below takes the same mutex.
      std::lock_guard lock(mutex_);
      extra = tls_services_.count(name) > 0;
    }
    // Location simulation becomes known only once a developer image is mounted; before that it is
    // refused like an unknown name.
    bool known = extra || name == MOUNTER || name == AMFI || name == ASSERTION ||
                 (name == SIMULATE && image_mounted());
    if (!known) return error_answer(r, "InvalidService").set("Service", name);
    {
      std::lock_guard lock(mutex_);
      // Recorded when the start is granted, whether or not a client ever connects to the port.
      services_.push_back(name);
    }
    std::uint16_t port = open_service(name, via_tcp);
    ok.set("Service", name).set("Port", Plist::integer(port));
    // The client must be told to use TLS exactly when serve_service will start it: for registered
    // services, or for all of them when service_ssl is set.
    if (spec_.service_ssl || extra) ok.set("EnableServiceSSL", true);
    return ok;
  }
  if (r == "Goodbye") return ok.set("Result", "Success");
  return error_answer(r, "InvalidRequest");
}

// Reserves a port for one service connection. Over USB the listener merely holds the number and
// the stream arrives later through serve; over Wi-Fi a thread accepts the connection itself.
std::uint16_t FakePhone::open_service(const std::string& name, bool via_tcp) {
  std::string address;
  {
    std::lock_guard lock(mutex_);
    address = tcp_address_;
  }
  // Over Wi-Fi the services listen where lockdown does: the client connects to the address it used.
  Listener l = via_tcp ? Listener::tcp(0, address) : Listener::tcp();
  std::uint16_t port = l.port();
  std::lock_guard lock(mutex_);
  // Numbers the starts in request order, which simulate_location uses to sort commands from
  // connections that overlap.
  std::uint64_t start = ++service_starts_;
  service_ports_[port] = {name, start};
  if (!via_tcp) {
    service_listeners_.push_back(std::move(l));  // keeps the number taken while usbmux serves it
    return port;
  }
  // Shared for the same reason as the streams: the thread's callable must be copyable, and a
  // Listener can only be moved.
  auto shared = std::make_shared<Listener>(std::move(l));
  threads_.spawn([this, shared, port, name, start] {
    // Throws when no client comes within the limit or on cancel; the exception ends just this
    // thread.
    auto s = shared->accept(io::after(IO_LIMIT), cancel_);
    {
      std::lock_guard lock(mutex_);
      // Removed once connected, so listening and serve no longer offer this port.
      service_ports_.erase(port);
    }
    serve_service(name, start, std::move(s));
  });
  return port;
}

void FakePhone::lockdown(io::StreamPtr s, bool via_tcp) {
  try {
    // Reads and discards without ever answering, until the client closes or the phone is
    // cancelled.
    if (spec_.unresponsive) {
      std::uint8_t b[256];
      while (s->read_some(b, sizeof b, io::NO_DEADLINE) > 0) {
      }
      return;
    }
    std::string session;  // its SessionID while one is open
    for (;;) {
      Plist req;
      try {
        // Accepts messages up to 1 MiB. A failure here usually means the client has left, so the
        // loop ends without an error text.
        req = ios::plist::receive(*s, io::NO_DEADLINE, 1u << 20);
      } catch (const Error&) {
        return;
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(req.get_string("Request").value_or("?"));
      }
      std::string tls_host;
      // Taken before handle runs, because StopSession clears session there and the change would no
      // longer be visible.
      bool was_session = !session.empty();
      Plist answer = handle(req, session, tls_host, via_tcp);
      send_answer(*s, answer);
      // The order matters: the client learns from the plain-text answer that TLS follows, so the
      // handshake cannot start earlier.
      if (!tls_host.empty()) s = io::start_tls(std::move(s), server_tls(), io::after(IO_LIMIT));
      // The StopSession answer above still went out encrypted; only what comes after it is plain
      // text.
      if (was_session && session.empty()) {
        // Back to plain text: take the client's close_notify (or the end) and drop TLS quietly.
        if (auto* tls = dynamic_cast<io::TlsStream*>(s.get())) {
          std::uint8_t b;
          try {
            tls->read_some(&b, 1, io::after(IO_LIMIT));
          } catch (const Error&) {
          }
          s = tls->shutdown_and_release(io::after(IO_LIMIT), false);
        }
      }
      if (answer.get_string("Request") == "Goodbye") return;
    }
  } catch (const std::exception& e) {
    if (!cancel_->cancelled()) std::cerr << "fake lockdownd: " << e.what() << std::endl;
  }
}

void FakePhone::add_tls_service(const std::string& name, std::function<void(io::StreamPtr)> handler) {
  // A service has to be registered before its StartService request, which looks the name up in
  // this map.
  std::lock_guard lock(mutex_);
  tls_services_[name] = std::move(handler);
}

void FakePhone::serve_service(const std::string& name, std::uint64_t start, io::StreamPtr s) {
  try {
    std::function<void(io::StreamPtr)> extra;
    {
      // The handler is copied out so that it runs without the lock; it may last as long as the
      // connection and may call methods that lock.
      std::lock_guard lock(mutex_);
      if (auto it = tls_services_.find(name); it != tls_services_.end()) extra = it->second;
    }
    if (extra) {
      extra(io::start_tls(std::move(s), server_tls(), io::after(IO_LIMIT)));
      return;
    }
    if (spec_.service_ssl) s = io::start_tls(std::move(s), server_tls(), io::after(IO_LIMIT));
    // The names differ, so at most one handler runs, and the stream closes when it returns.
    if (name == SIMULATE) simulate_location(*s, start);
    if (name == MOUNTER) image_mounter(*s);
    if (name == AMFI) amfi(*s);
    if (name == ASSERTION) assertion_agent(*s);
  } catch (const std::exception& e) {
    // Errors during shutdown are expected, since cancelling breaks off open reads, and are not
    // printed.
    if (!cancel_->cancelled()) std::cerr << "fake " << name << ": " << e.what() << std::endl;
  }
}

// Reads commands until the client closes. Each starts with a 4-byte big-endian number: 0 is
// followed by latitude and longitude, each as a 4-byte length and its text, and 1 clears the
// position. The latitude "48.8" arrives as 00 00 00 04 and four characters.
void FakePhone::simulate_location(io::Stream& s, std::uint64_t start) {
  auto u32 = [&](bool at_start) -> std::optional<std::uint32_t> {
    std::uint8_t b[4];
    if (at_start) {
      // The first byte of a command may take any time, and an end of stream here is a normal
      // close. Once it has come, the other three must follow within the limit.
      std::size_t n = s.read_some(b, 1, io::NO_DEADLINE);
      if (n == 0) return std::nullopt;
      s.read_exact(b + 1, 3, io::after(IO_LIMIT));
    } else {
      s.read_exact(b, 4, io::after(IO_LIMIT));
    }
    return static_cast<std::uint32_t>(io::get_be(b, 4));
  };
  auto text = [&] {
    // Without at_start the lambda either returns a number or throws, so the dereference has a
    // value.
    std::uint32_t n = *u32(false);
    if (n > 64) throw value_error("coordinate text too long");
    auto b = s.read_exact(n, io::after(IO_LIMIT));
    return std::string(b.begin(), b.end());
  };
  for (;;) {
    auto mode = u32(true);
    if (!mode) return;
    LocationCommand c;
    if (*mode == 0) {
      c.latitude = text();
      c.longitude = text();
    } else if (*mode == 1) {
      c.clear = true;
    } else {
      throw value_error("unknown simulate-location command");
    }
    std::lock_guard lock(mutex_);
    // Keeps the log ordered by service start even when an older connection delivers late. With
    // starts {1, 1, 3} a command from start 2 goes in at index 2. Equal starts go after those
    // present, which keeps each connection's own order.
    auto at =
        std::upper_bound(location_starts_.begin(), location_starts_.end(), start) - location_starts_.begin();
    location_starts_.insert(location_starts_.begin() + at, start);
    locations_.insert(locations_.begin() + at, c);
    // Wakes wait_locations, which counts the entries again.
    changed_.notify_all();
  }
}

// Answers mounter commands until the client leaves. An upload needs ReceiveBytes first, which
// stores image and signature in the phone, and then MountImage, which compares against them; the
// two may come over different connections.
void FakePhone::image_mounter(io::Stream& s) {
  for (;;) {
    Plist req;
    try {
      req = ios::plist::receive(s, io::NO_DEADLINE, 1u << 20);
    } catch (const Error&) {
      return;
    }
    std::string cmd = req.get_string("Command").value_or("");
    {
      std::lock_guard lock(mutex_);
      mounter_.push_back(cmd);
    }
    auto a = Plist::dict();
    if (cmd == "LookupImage") {
      // Only images of the type asked for. iOS 27 lists no signature for a mounted personalised image.
      auto sigs = Plist::array();
      bool listed = image_mounted() && req.get_string("ImageType") == mounted_image_type() &&
                    !(mounted_image_type() == "Personalized" && version_at_least(spec_.product_version, 27));
      // A phone that starts with an image mounted has no uploaded signature, so three fixed bytes
      // are listed to keep the array from being empty.
      if (listed) sigs.append(Plist::data(signature_.empty() ? io::Bytes{1, 2, 3} : signature_));
      a.set("ImageSignature", sigs).set("Status", "Complete");
    } else if (cmd == "ReceiveBytes") {
      auto size = req.get_integer("ImageSize").value_or(0);
      // The limit is 64 MiB, or 67108864 bytes, and is tested before any image byte is read.
      if (size > (64u << 20)) {
        a.set("Error", "ImageTooLarge");
      } else {
        a.set("Status", "ReceiveBytesAck");
        // The client sends the image only after this acknowledgement. A second answer, sent at the
        // end of the loop, confirms that all bytes arrived.
        send_answer(s, a);
        auto bytes = s.read_exact(size, io::after(IO_LIMIT));
        // Locked only after the upload is read, so a slow transfer does not hold up other threads.
        std::lock_guard lock(mutex_);
        image_ = bytes;
        signature_ = req.get_data("ImageSignature").value_or(io::Bytes{});
        a = Plist::dict();
        a.set("Status", "Complete");
      }
    } else if (cmd == "MountImage") {
      // Held through all the checks, so two mounts cannot both succeed; the code below therefore
      // reads mounted_ directly and not through image_mounted().
      std::lock_guard lock(mutex_);
      auto sig = req.get_data("ImageSignature").value_or(io::Bytes{});
      // The first matching refusal wins: an image already mounted, then developer mode switched
      // off on version 16 or later, then a missing upload or different signature, then a bad
      // personalised manifest.
      if (mounted_) {
        a.set("Error", "InternalError")
            .set("DetailedError",
                 "Error Domain=com.apple.MobileStorage.ErrorDomain Code=-3 \"A developer disk image "
                 "is already mounted.\"");
      } else if (version_at_least(spec_.product_version, 16) && spec_.developer_mode == false) {
        a.set("Error", "DeveloperModeIsNotEnabled").set("DetailedError", "Developer mode is not enabled.");
      } else if (image_.empty() || sig != signature_) {
        a.set("Error", "ImageMountFailed").set("DetailedError", "The image signature does not match.");
      } else if (req.get_string("ImageType") == "Personalized" &&
                 (!req.get_data("ImageTrustCache") || req.get_data("ImageTrustCache")->empty() ||
                  !((spec_.cached_manifest && sig == spec_.cached_manifest->second) ||
                    (!spec_.signed_ticket.empty() && sig == spec_.signed_ticket)))) {
        // A personalised mount needs a non-empty trust cache and a signature equal to the cached
        // manifest or to the signed ticket; an empty ticket in the spec matches nothing.
        a.set("Error", "ImageMountFailed").set("DetailedError", "The personalization manifest is not valid.");
      } else {
        mounted_ = true;
        mounted_type_ = req.get_string("ImageType").value_or("");
        trust_cache_ = req.get_data("ImageTrustCache").value_or(io::Bytes{});
        a.set("Status", "Complete");
      }
    } else if (cmd == "QueryNonce") {
      a.set("PersonalizationNonce", Plist::data(spec_.personalization_nonce)).set("Status", "Complete");
    } else if (cmd == "QueryPersonalizationIdentifiers") {
      auto ids = Plist::dict();
      ids.set("BoardId", Plist::integer(spec_.board_id)).set("ChipID", Plist::integer(spec_.chip_id));
      ids.set("SecurityDomain", 1).set("Ap,ProductType", spec_.product_type);
      // Version "17.4" with build "21E1" gives "17.4.21E1".
      ids.set("Ap,OSLongVersion", spec_.product_version + "." + spec_.build_version);
      for (const auto& [k, v] : spec_.extra_personalization_identifiers) ids.set(k, v);
      a.set("PersonalizationIdentifiers", ids).set("Status", "Complete");
    } else if (cmd == "QueryPersonalizationManifest") {
      // Without a matching manifest the connection is closed unanswered, so the client has to
      // start the service again before its next command.
      if (!spec_.cached_manifest || req.get_data("ImageSignature") != spec_.cached_manifest->first) return;
      a.set("ImageSignature", Plist::data(spec_.cached_manifest->second)).set("Status", "Complete");
    } else if (cmd == "QueryDeveloperModeStatus") {
      // An unset developer_mode is reported as on here, in line with MountImage, which refuses
      // only an explicit false.
      a.set("DeveloperModeStatus", spec_.developer_mode.value_or(true));
    } else if (cmd == "CopyDevices") {
      if (!version_at_least(spec_.product_version, 17)) {
        a.set("Error", "UnknownCommand");  // older mounters do not know it
      } else {
        auto list = Plist::array();
        // An empty list, not an error, tells the client that nothing is mounted.
        if (image_mounted()) {
          auto e = Plist::dict();
          e.set("DiskImageType", mounted_image_type()).set("IsMounted", true);
          list.append(e);
        }
        a.set("EntryList", list);
      }
    } else if (cmd == "Hangup") {
      a.set("Success", true);
      send_answer(s, a);
      return;
    } else {
      a.set("Error", "UnknownCommand");
    }
    send_answer(s, a);
  }
}

void FakePhone::amfi(io::Stream& s) {
  // One request per connection: the stream closes after the single answer.
  Plist req = ios::plist::receive(s, io::after(IO_LIMIT), 1u << 20);
  // A missing action becomes 99 and ends in the unknown-action error. Actions 0 to 2 succeed,
  // except 1 on a phone with a passcode.
  auto action = req.get_integer("action").value_or(99);
  auto a = Plist::dict();
  {
    std::lock_guard lock(mutex_);
    amfi_.push_back(action);
  }
  if (action == 1 && spec_.passcode_set)
    a.set("Error", "Device has a passcode set");
  else if (action <= 2)
    a.set("success", true);
  else
    a.set("Error", "Unknown action");
  ios::plist::send(s, a, io::after(IO_LIMIT));
}

void FakePhone::assertion_agent(io::Stream& s) {
  for (;;) {
    Plist req;
    try {
      req = ios::plist::receive(s, io::NO_DEADLINE, 1u << 20);
    } catch (const Error&) {
      return;
    }
    {
      std::lock_guard lock(mutex_);
      // The whole request is kept, so tests can examine its other keys as well; each one is
      // answered with success.
      assertions_.push_back(req);
    }
    auto a = Plist::dict();
    a.set("CommandKey", req.get_string("CommandKey").value_or("")).set("Status", "Success");
    ios::plist::send(s, a, io::after(IO_LIMIT));
  }
}

// Gives a test a host that is already paired: the certificates are made for this phone's public
// key and the host ID is trusted directly. No Pair request takes place, so the scripted answers
// and the attempt count stay untouched.
lockdown::PairRecord FakePhone::make_trusted_record(const std::string& system_buid) {
  auto certs = lockdown::make_pairing_certificates(public_key_pem_);
  lockdown::PairRecord r;
  static std::atomic<int> counter{0};
  char id[64];
  std::snprintf(id, sizeof id, "5E7A1C2B-0000-4000-8000-%012d", ++counter);
  r.host_id = id;
  r.system_buid = system_buid;
  r.host_certificate = certs.host_certificate;
  r.host_private_key = certs.host_private_key;
  r.root_certificate = certs.root_certificate;
  r.root_private_key = certs.root_private_key;
  r.device_certificate = certs.device_certificate;
  r.wifi_mac_address = spec_.wifi_address;
  trust(r.host_id);
  return r;
}

void FakePhone::trust(const std::string& host_id) {
  std::lock_guard lock(mutex_);
  trusted_.insert(host_id);
}
void FakePhone::forget_all_hosts() {
  std::lock_guard lock(mutex_);
  // Takes effect at the next ValidatePair or StartSession; a session already open goes on.
  trusted_.clear();
}
bool FakePhone::trusts(const std::string& host_id) const {
  std::lock_guard lock(mutex_);
  return trusted_.count(host_id) > 0;
}

// Like the getters below, returns a copy made under the lock, which later traffic does not change.
std::vector<LocationCommand> FakePhone::locations() const {
  std::lock_guard lock(mutex_);
  return locations_;
}
std::vector<LocationCommand> FakePhone::wait_locations(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The lock is released while waiting, so commands can be added. When the limit passes first, the
  // result holds fewer than n entries, and the caller has to check its size.
  changed_.wait_for(lock, limit, [&] { return locations_.size() >= n; });
  return locations_;
}
std::vector<std::string> FakePhone::lockdown_requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}
std::vector<std::string> FakePhone::services_started() const {
  std::lock_guard lock(mutex_);
  return services_;
}
std::vector<std::string> FakePhone::mounter_commands() const {
  std::lock_guard lock(mutex_);
  return mounter_;
}
io::Bytes FakePhone::uploaded_image() const {
  std::lock_guard lock(mutex_);
  return image_;
}
io::Bytes FakePhone::uploaded_signature() const {
  std::lock_guard lock(mutex_);
  return signature_;
}
io::Bytes FakePhone::mounted_trust_cache() const {
  std::lock_guard lock(mutex_);
  return trust_cache_;
}

std::string FakePhone::mounted_image_type() const {
  std::lock_guard lock(mutex_);
  return mounted_type_;
}

bool FakePhone::image_mounted() const {
  std::lock_guard lock(mutex_);
  return mounted_;
}
std::vector<Plist> FakePhone::assertions() const {
  std::lock_guard lock(mutex_);
  return assertions_;
}
std::vector<std::uint64_t> FakePhone::amfi_actions() const {
  std::lock_guard lock(mutex_);
  return amfi_;
}
bool FakePhone::wifi_connections_enabled() const {
  std::lock_guard lock(mutex_);
  return wifi_enabled_;
}
void FakePhone::tap_trust() {
  std::lock_guard lock(mutex_);
  // Trusts no host by itself: the next Pair with a valid record skips the scripted answers and
  // succeeds.
  tapped_ = true;
}

std::vector<std::string> FakePhone::pair_host_ids() const {
  std::lock_guard lock(mutex_);
  return pair_host_ids_;
}

int FakePhone::sessions_started() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

}  // namespace zelvor::fakes
