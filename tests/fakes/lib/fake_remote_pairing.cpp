/*
 * Plays the phone in RemotePairing: it reads framed JSON messages in a loop, answers pair-verify,
 * pair-setup and encrypted requests, and opens TLS-PSK tunnel listeners. A Session holds the keys
 * and counters of one connection, while the object holds what connections share: the host keys
 * learned in setup, the scripted behaviours and the log. So a host paired over lockdown can verify
 * later on the Wi-Fi port. Verify or setup must first yield a session secret, which then keys the
 * encrypted requests and the tunnel. The shared state is guarded by mutex_, and tests follow
 * progress through the log and its condition variable.
 */
#include "tests/fakes/lib/fake_remote_pairing.h"

#include <initializer_list>

#include <nlohmann/json.hpp>

#include "ios/rpair/opack.h"
#include "ios/rpair/rppairing.h"
#include "ios/rpair/srp.h"
#include "ios/rpair/tlv8.h"
#include "platform/error.h"

namespace zelvor::fakes {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ios::io::Bytes;
namespace rp = ios::rpair;
using rp::Tlv;
using rp::Tlv8;

namespace {

// Bounds each single read, write, accept or TLS handshake, not a whole connection: the read
// deadline is taken anew per message, so a host silent for 20 seconds is dropped.
constexpr auto IO_LIMIT = 20s;

// Follows nested object keys and gives nullptr at the first level that is not an object or lacks
// the key. The result points into `j` and lives no longer than it. The type of the value found is
// left for the caller to check.
const json* at(const json& j, std::initializer_list<const char*> keys) {
  const json* p = &j;
  for (const char* k : keys) {
    if (!p->is_object() || !p->contains(k)) return nullptr;
    p = &(*p)[k];
  }
  return p;
}

}  // namespace

// One connection's state, the phone's side.
struct FakeRemotePairing::Session {
  ios::io::Stream& s;
  // Numbers the plain messages sent, from 0.
  std::uint64_t sequence = 0;
  // Counts the encrypted requests received under the current secret and supplies their nonces; it
  // restarts at 0 whenever `secret` is replaced.
  std::uint64_t encrypted_sequence = 0;
  rp::X25519Key ephemeral;
  Bytes host_ephemeral, verify_key, shared;
  std::optional<rp::SrpServer> srp;
  // The SRP session key, kept from M3 for M5; it becomes `secret` only when the whole setup has
  // succeeded.
  Bytes setup_secret;
  Bytes secret;  // after a verify or a setup: the session secret

  void send(const json& envelope) { s.write_all(rp::rppairing_frame(envelope), ios::io::after(IO_LIMIT)); }
  void send_plain(const json& body) {
    send({{"message", {{"plain", {{"_0", body}}}}},
          {"originatedBy", "device"},
          {"sequenceNumber", sequence++}});
  }
  void send_pairing_data(const Bytes& tlv, const char* kind) {
    send_plain(
        {{"event",
          {{"_0",
            {{"pairingData",
              {{"_0", {{"data", rp::base64_encode(tlv)}, {"kind", kind}, {"startNewSession", false}}}}}}}}}});
  }
  // Seals the answer with the nonce of the request it answers. That does not repeat a nonce under
  // one key, because the two directions derive different keys from the secret. The envelope shows
  // the plain counter without advancing it: after a handshake answer (0), M2 (1) and M4 (2), each
  // encrypted answer carries 3.
  void send_encrypted(const json& answer, const Bytes& nonce) {
    Bytes key = rp::hkdf_sha512(secret, "", "ServerEncrypt-main");
    std::string text = json{{"response", {{"_1", answer}}}}.dump();
    Bytes sealed = rp::aead_seal(key, nonce, rp::to_bytes(text));
    send({{"message", {{"streamEncrypted", {{"_0", rp::base64_encode(sealed)}}}}},
          {"originatedBy", "device"},
          {"sequenceNumber", sequence}});
  }
};

// The long-term signing key is new for each object, so a host that paired with one fake does not
// recognise the next, even with the same spec.
FakeRemotePairing::FakeRemotePairing(RemotePairingPhoneSpec spec)
    : spec_(std::move(spec)), key_(rp::Ed25519Key::generate()) {}

FakeRemotePairing::~FakeRemotePairing() {
  // Cancelling ends the accepts, and stopping_ releases connections held at the handshake barrier.
  // The flag is set under the mutex so that a thread about to wait cannot miss it. The joins come
  // last, while the members those threads use still exist.
  cancel_->cancel();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  threads_.join_all();
}

// Takes mutex_ itself, so callers must not hold it. The lock is released before the notification,
// so woken waiters can take it at once.
void FakeRemotePairing::note(const std::string& entry) {
  {
    std::lock_guard lock(mutex_);
    log_.push_back(entry);
  }
  changed_.notify_all();
}

std::vector<std::string> FakeRemotePairing::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::size_t FakeRemotePairing::count(const std::string& entry) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count(log_.begin(), log_.end(), entry));
}

// Counts entries since construction, as the log is never cleared: after two tunnels, waiting for
// the next one takes n = 3. It returns true at once if enough are there already, and false when
// the limit passes first.
bool FakeRemotePairing::wait_for(const std::string& entry, std::size_t n,
                                 std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    return static_cast<std::size_t>(std::count(log_.begin(), log_.end(), entry)) >= n;
  });
}

std::optional<Bytes> FakeRemotePairing::trusted_key(const std::string& host_identifier) const {
  std::lock_guard lock(mutex_);
  auto it = trusted_.find(host_identifier);
  if (it == trusted_.end()) return std::nullopt;
  return it->second;
}

std::size_t FakeRemotePairing::trusted_hosts() const {
  std::lock_guard lock(mutex_);
  return trusted_.size();
}

std::vector<std::uint16_t> FakeRemotePairing::listener_ports() const {
  std::lock_guard lock(mutex_);
  return listener_ports_;
}

Bytes FakeRemotePairing::last_host_info() const {
  std::lock_guard lock(mutex_);
  return last_info_;
}

void FakeRemotePairing::refuse_verify(bool on) {
  std::lock_guard lock(mutex_);
  refuse_verify_ = on;
}
void FakeRemotePairing::sign_verify_with_another_key(bool on) {
  std::lock_guard lock(mutex_);
  impostor_ = on;
}
void FakeRemotePairing::ask_user_consent(bool on) {
  std::lock_guard lock(mutex_);
  consent_ = on;
}
void FakeRemotePairing::deny_pairing(bool on) {
  std::lock_guard lock(mutex_);
  deny_ = on;
}
// Zero turns the barrier off. The count it is compared with runs from construction and includes
// lockdown handshakes, though those never wait: with one handshake already seen, n = 3 needs two
// more.
void FakeRemotePairing::hold_handshakes_until(std::size_t n, std::chrono::milliseconds limit) {
  std::lock_guard lock(mutex_);
  handshake_barrier_ = n;
  barrier_limit_ = limit;
}
void FakeRemotePairing::forget_hosts() {
  std::lock_guard lock(mutex_);
  trusted_.clear();
}

// Malformed messages and failed decryption leave serve() as exceptions; here they simply end the
// connection, as a phone hanging up would.
void FakeRemotePairing::serve_lockdown(ios::io::StreamPtr stream) {
  try {
    serve(*stream, true);
  } catch (...) {
  }
  stream->close();
}

std::uint16_t FakeRemotePairing::listen_wifi(std::function<void(ios::io::StreamPtr)> tunnel) {
  // Set before the accepting thread starts, because tunnel threads read it without the mutex.
  tunnel_ = std::move(tunnel);
  wifi_.emplace(Listener::tcp());
  wifi_port_ = wifi_->port();
  threads_.spawn([this] {
    while (ios::io::StreamPtr s = wifi_->next(cancel_)) {
      auto shared = std::shared_ptr<ios::io::Stream>(std::move(s));
      threads_.spawn([this, shared] {
        try {
          // An exception must not leave the thread's function, so it ends this connection only and
          // the port goes on accepting.
          serve(*shared, false);
        } catch (...) {
        }
        shared->close();
      });
    }
  });
  return wifi_port_;
}

// Creates the listener before returning, so the port is known when the answer to the host is
// written. It takes a single connection. The thread holds its own copies of the listener and the
// key, since the pairing connection may end before the host connects to the tunnel.
std::uint16_t FakeRemotePairing::open_listener(const Bytes& psk) {
  auto listener = std::make_shared<Listener>(Listener::tcp());
  std::uint16_t port = listener->port();
  {
    std::lock_guard lock(mutex_);
    listener_ports_.push_back(port);
  }
  threads_.spawn([this, listener, psk] {
    ios::io::StreamPtr raw = listener->accept(ios::io::after(IO_LIMIT), cancel_);
    ios::io::TlsOptions o;
    o.server = true;
    o.psk = psk;
    ios::io::StreamPtr tls = ios::io::start_tls(std::move(raw), o, ios::io::after(IO_LIMIT));
    // Logged after the TLS handshake, so a "tunnel" entry means that both sides had the same key,
    // not merely that a socket was opened.
    note("tunnel");
    if (tunnel_) tunnel_(std::move(tls));
  });
  return port;
}

// Handles one message per turn. `continue` keeps the connection open, also after a refused verify
// or setup, so the host can try something else on it; `return` makes the phone hang up. Odd
// pairing states come from the host and the answer carries the next even one.
void FakeRemotePairing::serve(ios::io::Stream& stream, bool over_lockdown) {
  Session ss{stream};
  bool paired_now = false;
  for (;;) {
    json message;
    try {
      message = rp::rppairing_read(stream, ios::io::after(IO_LIMIT));
    } catch (const Error&) {
      return;  // the host hung up (or went silent)
    }
    if (const json* body = at(message, {"message", "plain", "_0"})) {
      if (at(*body, {"request", "_0", "handshake"})) {
        std::unique_lock lock(mutex_);
        // Counted before waiting, so a handshake counts itself: with a barrier of 2 the first
        // connection waits, the second raises the count to 2 and both are answered.
        ++handshakes_;
        changed_.notify_all();
        if (!over_lockdown && handshake_barrier_) {
          // note() locks the same mutex, so it has to be released around the call.
          lock.unlock();
          note("handshake held");
          lock.lock();
        }
        // The barrier is read again because the lock was released for the note. A stopping fake
        // also satisfies the condition, so the destructor need not wait for the limit.
        if (!over_lockdown && handshake_barrier_ && !changed_.wait_for(lock, barrier_limit_, [&] {
              return stopping_ || handshakes_ >= handshake_barrier_;
            })) {
          lock.unlock();
          note("handshake held too long");
          return;
        }
        lock.unlock();
        note("handshake");
        // The two flags match what is enforced further down: setup is refused on Wi-Fi, and tunnel
        // listeners are refused over lockdown.
        ss.send_plain({{"response",
                        {{"_1",
                          {{"handshake",
                            {{"_0",
                              {{"wireProtocolVersion", 19},
                               {"deviceOptions",
                                {{"allowsPairSetup", over_lockdown},
                                 {"allowsIncomingTunnelConnections", !over_lockdown}}},
                               {"peerDeviceInfo",
                                {{"identifier", spec_.identifier},
                                 {"model", spec_.model},
                                 {"name", spec_.name},
                                 {"udid", spec_.udid}}}}}}}}}}}});
        continue;
      }
      if (at(*body, {"event", "_0", "pairVerifyFailed"})) {
        note("verify failed event");
        continue;
      }
      const json* pd = at(*body, {"event", "_0", "pairingData", "_0"});
      if (!pd) return;
      std::string kind = pd->value("kind", "");
      Tlv8 in = Tlv8::decode(rp::base64_decode((*pd)["data"].get<std::string>()));
      std::uint8_t state = in.state();
      if (kind == "verifyManualPairing" && state == 1) {
        // Verify M1: the host's ephemeral key and a new one of the phone's give the shared secret.
        // Both keys stay in the session because M3's signature covers them too.
        ss.host_ephemeral = in.need(Tlv::PUBLIC_KEY, "M1");
        ss.ephemeral = rp::X25519Key::generate();
        ss.shared = ss.ephemeral.shared(ss.host_ephemeral);
        ss.verify_key = rp::hkdf_sha512(ss.shared, "Pair-Verify-Encrypt-Salt", "Pair-Verify-Encrypt-Info");
        bool impostor;
        {
          std::lock_guard lock(mutex_);
          impostor = impostor_;
        }
        // The impostor signs with a throwaway key while the rest of M2 stays well formed, so only
        // a check against the key stored at pairing can expose it.
        rp::Ed25519Key signer = impostor ? rp::Ed25519Key::generate() : key_;
        // Covers the phone's ephemeral key, its identifier, then the host's ephemeral key: 32 + 36
        // + 32 = 100 bytes with the default identifier. The signature thereby holds for this
        // exchange alone. The other layout swaps the two keys.
        Bytes signature =
            spec_.other_signature_layout
                ? signer.sign(rp::concat(ss.host_ephemeral, spec_.identifier, ss.ephemeral.public_key))
                : signer.sign(rp::concat(ss.ephemeral.public_key, spec_.identifier, ss.host_ephemeral));
        // A fixed nonce is enough, because verify_key comes from a new ephemeral key at each M1
        // and M2 and M3 use different labels.
        Bytes sealed = rp::aead_seal(ss.verify_key, rp::label_nonce("PV-Msg02"),
                                     Tlv8()
                                         .add(Tlv::IDENTIFIER, rp::to_bytes(spec_.identifier))
                                         .add(Tlv::SIGNATURE, signature)
                                         .encode());
        ss.send_pairing_data(Tlv8()
                                 .add(Tlv::STATE, 2)
                                 .add(Tlv::PUBLIC_KEY, ss.ephemeral.public_key)
                                 .add(Tlv::ENCRYPTED_DATA, sealed)
                                 .encode(),
                             "verifyManualPairing");
      } else if (kind == "verifyManualPairing" && state == 3) {
        bool ok = false;
        try {
          Tlv8 inner = Tlv8::decode(
              rp::aead_open(ss.verify_key, rp::label_nonce("PV-Msg03"), in.need(Tlv::ENCRYPTED_DATA, "M3")));
          Bytes id = inner.need(Tlv::IDENTIFIER, "M3");
          // Looked up before the lock below, since trusted_key() takes the same mutex and would
          // deadlock under it.
          auto host_key = trusted_key(std::string(id.begin(), id.end()));
          std::lock_guard lock(mutex_);
          // An unknown host, a scripted refusal and a bad signature all end in the same refusal.
          // The signed parts mirror M2: the host's ephemeral key first, the phone's last.
          ok = host_key && !refuse_verify_ &&
               rp::ed25519_verify(*host_key, rp::concat(ss.host_ephemeral, id, ss.ephemeral.public_key),
                                  inner.need(Tlv::SIGNATURE, "M3"));
        } catch (const Error&) {
          // Undecryptable or incomplete data becomes an Error answer too, instead of ending the
          // connection.
          ok = false;
        }
        if (ok) {
          // After a verify the X25519 shared secret itself is the session secret. A refused verify
          // leaves the previous one in place.
          ss.secret = ss.shared;
          ss.encrypted_sequence = 0;
          note("verify ok");
          ss.send_pairing_data(Tlv8().add(Tlv::STATE, 4).encode(), "verifyManualPairing");
        } else {
          note("verify refused");
          ss.send_pairing_data(Tlv8().add(Tlv::STATE, 4).add(Tlv::ERROR_CODE, 2).encode(),
                               "verifyManualPairing");
        }
      } else if (kind == "setupManualPairing" && state == 1) {
        bool deny, consent;
        {
          std::lock_guard lock(mutex_);
          // On Wi-Fi setup is refused whatever the script says; new hosts can pair only over
          // lockdown.
          deny = deny_ || !over_lockdown;
          consent = consent_;
        }
        if (deny) {
          note("setup refused");
          ss.send_plain({{"event",
                          {{"_0",
                            {{"pairingRejectedWithError",
                              {{"wrappedError",
                                {{"userInfo", {{"NSLocalizedDescription", "Pairing was declined"}}}}}}}}}}}});
          continue;
        }
        // Only announces the prompt: M2 follows at once, without any wait for a user.
        if (consent) ss.send_plain({{"event", {{"_0", {{"awaitingUserConsent", json::object()}}}}}});
        Bytes salt = rp::random_bytes(16);
        // Replaces any earlier attempt on this connection, so a repeated M1 starts again with a
        // new salt and key.
        ss.srp.emplace(rp::SRP_USER, spec_.setup_code, salt);
        ss.send_pairing_data(Tlv8()
                                 .add(Tlv::STATE, 2)
                                 .add(Tlv::SALT, salt)
                                 .add(Tlv::PUBLIC_KEY, ss.srp->public_key())
                                 .encode(),
                             "setupManualPairing");
      } else if (kind == "setupManualPairing" && state == 3 && ss.srp) {
        // Checks the host's proof that it knows the setup code. An empty result means it was
        // wrong; otherwise it is the phone's own proof, returned in M4. An M3 without an M1 before
        // it never gets here and drops the connection.
        Bytes m2 = ss.srp->verify_client(in.need(Tlv::PUBLIC_KEY, "M3"), in.need(Tlv::PROOF, "M3"));
        if (m2.empty()) {
          note("setup refused");
          ss.send_pairing_data(Tlv8().add(Tlv::STATE, 4).add(Tlv::ERROR_CODE, 2).encode(),
                               "setupManualPairing");
          continue;
        }
        ss.setup_secret = ss.srp->session_key();
        ss.send_pairing_data(Tlv8().add(Tlv::STATE, 4).add(Tlv::PROOF, m2).encode(), "setupManualPairing");
      } else if (kind == "setupManualPairing" && state == 5 && !ss.setup_secret.empty()) {
        const Bytes& k = ss.setup_secret;
        Bytes setup_key = rp::hkdf_sha512(k, "Pair-Setup-Encrypt-Salt", "Pair-Setup-Encrypt-Info");
        // Unlike in verify M3, no Error is caught here, so data that cannot be opened ends the
        // connection.
        Tlv8 host = Tlv8::decode(
            rp::aead_open(setup_key, rp::label_nonce("PS-Msg05"), in.need(Tlv::ENCRYPTED_DATA, "M5")));
        Bytes id = host.need(Tlv::IDENTIFIER, "M5"), pub = host.need(Tlv::PUBLIC_KEY, "M5");
        // Derived from the SRP key, so the host's signature is tied to this setup and cannot be
        // reused from another.
        Bytes x = rp::hkdf_sha512(k, "Pair-Setup-Controller-Sign-Salt", "Pair-Setup-Controller-Sign-Info");
        // Checked with the key the message itself brings: this shows that the host owns that key,
        // while knowing the setup code was already shown by M3.
        if (!rp::ed25519_verify(pub, rp::concat(x, id, pub), host.need(Tlv::SIGNATURE, "M5"))) {
          note("setup refused");
          ss.send_pairing_data(Tlv8().add(Tlv::STATE, 6).add(Tlv::ERROR_CODE, 2).encode(),
                               "setupManualPairing");
          continue;
        }
        {
          // Stored before M6 goes out, so a host that has M6 can verify at once on another
          // connection. Pairing again under the same identifier replaces the old key.
          std::lock_guard lock(mutex_);
          trusted_[std::string(id.begin(), id.end())] = pub;
          last_info_ = host.get(Tlv::INFO).value_or(Bytes{});
        }
        // The phone signs over a value with its own salt and info strings, so its signed part
        // differs from the host's even within one setup.
        Bytes ax = rp::hkdf_sha512(k, "Pair-Setup-Accessory-Sign-Salt", "Pair-Setup-Accessory-Sign-Info");
        rp::OpackDict fields{
            {"accountID", spec_.identifier},
            {"model", spec_.model},
            {"name", spec_.name},
            {"remotepairing_udid", spec_.udid},
            {"mac", Bytes{0x02, 0, 0, 0, 0, 1}},
        };
        if (!spec_.alt_irk.empty()) fields.emplace_back("altIRK", spec_.alt_irk);
        Bytes info = rp::opack_encode(rp::Opack(std::move(fields)));
        Bytes signed_part = spec_.other_signature_layout ? rp::concat(spec_.identifier, key_.public_key, ax)
                                                         : rp::concat(ax, spec_.identifier, key_.public_key);
        Bytes m6 = Tlv8()
                       .add(Tlv::IDENTIFIER, rp::to_bytes(spec_.identifier))
                       .add(Tlv::PUBLIC_KEY, key_.public_key)
                       .add(Tlv::SIGNATURE, key_.sign(signed_part))
                       .add(Tlv::INFO, info)
                       .encode();
        ss.send_pairing_data(
            Tlv8()
                .add(Tlv::ENCRYPTED_DATA, rp::aead_seal(setup_key, rp::label_nonce("PS-Msg06"), m6))
                .add(Tlv::STATE, 6)
                .encode(),
            "setupManualPairing");
        // After a setup the SRP key is the session secret, so the host's next encrypted request is
        // expected under it with nonce 0.
        ss.secret = k;
        ss.encrypted_sequence = 0;
        paired_now = true;
        note("setup ok");
      } else {
        return;  // a message out of order: a phone drops the connection
      }
      continue;
    }
    const json* sealed = at(message, {"message", "streamEncrypted", "_0"});
    // Encrypted messages make sense only after a verify or setup on this same connection; before
    // that the phone hangs up.
    if (!sealed || ss.secret.empty()) return;
    // The nonce comes from the phone's own count, not from the envelope's sequenceNumber: the
    // first request uses 0, the second 1. A repeated or skipped request therefore no longer
    // decrypts.
    Bytes nonce = rp::counter_nonce(ss.encrypted_sequence++);
    Bytes plain = rp::aead_open(rp::hkdf_sha512(ss.secret, "", "ClientEncrypt-main"), nonce,
                                rp::base64_decode(sealed->get<std::string>()));
    json request = json::parse(plain.begin(), plain.end());
    if (const json* listener = at(request, {"request", "_0", "createListener"})) {
      // The host must name the session secret as the tunnel key; that same secret is then the
      // listener's TLS pre-shared key.
      bool right_key = listener->value("key", "") == rp::base64_encode(ss.secret) &&
                       listener->value("transportProtocolType", "") == "tcp";
      if (over_lockdown || !right_key) {
        note("listener refused");
        ss.send_encrypted(
            {{"errorExtended",
              {{"_0", {{"userInfo", {{"NSLocalizedDescription", "Tunnel listener creator not set"}}}}}}}},
            nonce);
        continue;
      }
      std::uint16_t port = open_listener(ss.secret);
      note("listener");
      ss.send_encrypted({{"createListener", {{"port", port}, {"devicePublicKey", "unused"}}}}, nonce);
    } else if (at(request, {"request", "_0", "createRemoteUnlockKey"})) {
      note("unlock key");
      ss.send_encrypted({{"createRemoteUnlockKey", {{"hostKey", "fake-remote-unlock-key"}}}}, nonce);
      // A connection that only verified stays open here and can go on to ask for a listener.
      if (paired_now) return;  // the phone hangs up once a new pairing is complete
    } else {
      // Unknown requests get an encrypted error and the connection stays usable, as the nonce
      // count has advanced on both paths alike.
      ss.send_encrypted(
          {{"errorExtended", {{"_0", {{"userInfo", {{"NSLocalizedDescription", "Unknown request"}}}}}}}},
          nonce);
    }
  }
}

}  // namespace zelvor::fakes
