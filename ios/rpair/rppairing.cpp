#include "ios/rpair/rppairing.h"

#include <initializer_list>
#include <iostream>

#include "ios/io/bytes.h"
#include "ios/io/trace.h"
#include "ios/io/uuid.h"
#include "ios/rpair/opack.h"
#include "ios/rpair/srp.h"
#include "ios/rpair/tlv8.h"
#include "platform/error.h"
#include "platform/host.h"
#include "platform/outside_json.h"

namespace zelvor::ios::rpair {

namespace {

using json = nlohmann::json;

constexpr char MAGIC[] = "RPPairing";
constexpr std::size_t MAGIC_LEN = 9;

// The member at a path of object keys, or nullptr.
const json* at(const json& j, std::initializer_list<const char*> keys) {
  const json* p = &j;
  for (const char* k : keys) {
    if (!p->is_object()) return nullptr;
    auto it = p->find(k);
    if (it == p->end()) return nullptr;
    p = &*it;
  }
  return p;
}

Error unexpected(const char* what) {
  return pairing_error(std::string("The phone sent an unexpected ") + what + ".");
}

std::string error_description(const json& wrapped) {
  const json* d = at(wrapped, {"userInfo", "NSLocalizedDescription"});
  return d && d->is_string() ? d->get<std::string>() : std::string();
}

}  // namespace

std::string name_based_host_identifier(const std::string& host_name) {
  return io::uuid_text(io::dns_name_uuid(host_name));
}

Error remote_pairing_completed_error() {
  return Error(Kind::RemotePairingCompletedError, "The Wi-Fi pairing was made; connect again to use it.");
}

Error user_denied_pairing_error(const std::string& why) {
  return Error(Kind::UserDeniedPairingError, why.empty() ? "The phone refused the Wi-Fi pairing." : why);
}

std::string new_host_identifier() { return io::random_uuid(); }

Bytes rppairing_frame(const json& message) {
  std::string text = message.dump();
  if (text.size() > MAX_MESSAGE) throw value_error("A pairing message is too long.");
  Bytes out(MAGIC, MAGIC + MAGIC_LEN);
  out.push_back(static_cast<std::uint8_t>(text.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(text.size() & 0xFF));
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

json rppairing_read(io::Stream& stream, io::Deadline deadline) {
  Bytes head = stream.read_exact(MAGIC_LEN + 2, deadline);
  if (!std::equal(head.begin(), head.begin() + MAGIC_LEN, MAGIC))
    throw value_error("The phone's pairing channel sent a wrong magic.");
  std::size_t n = io::get_be(head.data() + MAGIC_LEN, 2);
  Bytes body = stream.read_exact(n, deadline);
  // Capped nesting: parts of the message are copied later, which recurses once per level.
  std::optional<json> j =
      try_parse_outside_json(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!j || !j->is_object()) throw value_error("The phone's pairing message is not a JSON object.");
  return std::move(*j);
}

RemotePairing::RemotePairing(io::Stream& stream, std::string identifier, RemotePairingOptions options)
    : stream_(stream), identifier_(std::move(identifier)), options_(std::move(options)) {
  if (options_.host_name.empty()) options_.host_name = platform::host_name();
  if (options_.host_name.empty()) options_.host_name = "Zelvor";
}

void RemotePairing::send_plain(const json& body) {
  json envelope = {
      {"message", {{"plain", {{"_0", body}}}}}, {"originatedBy", "host"}, {"sequenceNumber", sequence_}};
  if (io::tracing()) io::trace("rppairing", "->", io::masked_json(body));
  stream_.write_all(rppairing_frame(envelope), deadline());
  ++sequence_;
}

json RemotePairing::receive_plain() {
  json message = rppairing_read(stream_, deadline());
  const json* body = at(message, {"message", "plain", "_0"});
  if (!body) throw unexpected("message where a plain one was due");
  if (io::tracing()) io::trace("rppairing", "<-", io::masked_json(*body));
  return *body;
}

const json& RemotePairing::handshake() {
  send_plain({{"request",
               {{"_0",
                 {{"handshake",
                   {{"_0",
                     {{"hostOptions", {{"attemptPairVerify", true}}},
                      {"wireProtocolVersion", WIRE_PROTOCOL_VERSION}}}}}}}}}});
  json answer = receive_plain();
  const json* info = at(answer, {"response", "_1", "handshake", "_0"});
  if (!info || !info->is_object()) throw unexpected("handshake answer");
  handshake_ = *info;
  return handshake_;
}

void RemotePairing::send_pairing_data(const Bytes& tlv, const char* kind, bool start_new_session,
                                      bool with_host) {
  json data = {{"data", base64_encode(tlv)}, {"kind", kind}, {"startNewSession", start_new_session}};
  if (with_host) data["sendingHost"] = options_.host_name;
  send_plain({{"event", {{"_0", {{"pairingData", {{"_0", data}}}}}}}});
}

Bytes RemotePairing::receive_pairing_data() {
  // The phone may first say that it waits for its user; over USB it answers at once.
  for (int notices = 0; notices < 8; ++notices) {
    json body = receive_plain();
    const json* event = at(body, {"event", "_0"});
    if (!event || !event->is_object()) throw unexpected("pairing message");
    if (const json* data = at(*event, {"pairingData", "_0", "data"})) {
      if (!data->is_string()) throw unexpected("pairing data");
      return base64_decode(data->get<std::string>());
    }
    if (const json* rejected = at(*event, {"pairingRejectedWithError"})) {
      const json* wrapped = at(*rejected, {"wrappedError"});
      throw user_denied_pairing_error(wrapped ? error_description(*wrapped) : std::string());
    }
    if (event->contains("awaitingUserConsent")) continue;
    throw unexpected("pairing event");
  }
  throw unexpected("series of pairing notices");
}

void RemotePairing::send_verify_failed() {
  send_plain({{"event", {{"_0", {{"pairVerifyFailed", json::object()}}}}}});
}

void RemotePairing::start_main_keys() {
  client_key_ = hkdf_sha512(secret_, "", "ClientEncrypt-main");
  server_key_ = hkdf_sha512(secret_, "", "ServerEncrypt-main");
  encrypted_sequence_ = 0;
}

Verify RemotePairing::pair_verify(const RemotePairRecord& record) {
  X25519Key ephemeral = X25519Key::generate();
  send_pairing_data(Tlv8().add(Tlv::STATE, 1).add(Tlv::PUBLIC_KEY, ephemeral.public_key).encode(),
                    "verifyManualPairing", true, false);
  Tlv8 m2 = Tlv8::decode(receive_pairing_data());
  if (m2.has(Tlv::ERROR_CODE)) {
    send_verify_failed();
    return Verify::REFUSED;
  }
  Bytes phone_key = m2.need(Tlv::PUBLIC_KEY, "pair-verify M2");
  Bytes shared = ephemeral.shared(phone_key);
  Bytes key = hkdf_sha512(shared, "Pair-Verify-Encrypt-Salt", "Pair-Verify-Encrypt-Info");

  // The phone signs both exchange keys with the key it gave at pair-setup: a peer that only knows the
  // address, or a different phone, cannot.
  if (!record.peer_public_key.empty()) {
    // Only a key proven by pair-setup's M6 signature is stored, so this check follows a layout that the
    // phone itself used.
    bool proven = false;
    try {
      auto sealed = m2.get(Tlv::ENCRYPTED_DATA);
      if (sealed) {
        Tlv8 inner = Tlv8::decode(aead_open(key, label_nonce("PV-Msg02"), *sealed));
        Bytes id = inner.need(Tlv::IDENTIFIER, "pair-verify M2");
        Bytes signature = inner.need(Tlv::SIGNATURE, "pair-verify M2");
        proven =
            ed25519_verify(record.peer_public_key, concat(phone_key, id, ephemeral.public_key), signature);
      }
    } catch (const Error&) {
      proven = false;
    }
    if (!proven) {
      std::cout << "Pair-verify: the phone's signature does not match the key it gave at pair-setup."
                << std::endl;
      send_verify_failed();
      return Verify::REFUSED;
    }
  }

  std::string host_id = record.host_identifier.empty() ? name_based_host_identifier(platform::host_name())
                                                       : record.host_identifier;
  Ed25519Key host = Ed25519Key::from_seed(record.host_private_key);
  Bytes signature = host.sign(concat(ephemeral.public_key, host_id, phone_key));
  Bytes sealed =
      aead_seal(key, label_nonce("PV-Msg03"),
                Tlv8().add(Tlv::IDENTIFIER, to_bytes(host_id)).add(Tlv::SIGNATURE, signature).encode());
  send_pairing_data(Tlv8().add(Tlv::STATE, 3).add(Tlv::ENCRYPTED_DATA, sealed).encode(),
                    "verifyManualPairing", false, false);
  Tlv8 m4 = Tlv8::decode(receive_pairing_data());
  if (m4.has(Tlv::ERROR_CODE)) {
    send_verify_failed();
    return Verify::REFUSED;
  }
  secret_ = shared;
  start_main_keys();
  return Verify::ACCEPTED;
}

RemotePairRecord RemotePairing::pair_setup() {
  send_pairing_data(Tlv8().add(Tlv::METHOD, 0).add(Tlv::STATE, 1).encode(), "setupManualPairing", true, true);
  Tlv8 m2 = Tlv8::decode(receive_pairing_data());
  if (m2.has(Tlv::ERROR_CODE)) throw pairing_error("The phone refused to start pair-setup.");
  SrpClient srp(SRP_USER, SRP_DEFAULT_PASSWORD, m2.need(Tlv::SALT, "pair-setup M2"),
                m2.need(Tlv::PUBLIC_KEY, "pair-setup M2"));

  send_pairing_data(
      Tlv8().add(Tlv::STATE, 3).add(Tlv::PUBLIC_KEY, srp.public_key()).add(Tlv::PROOF, srp.proof()).encode(),
      "setupManualPairing", false, true);
  Tlv8 m4 = Tlv8::decode(receive_pairing_data());
  if (m4.has(Tlv::ERROR_CODE)) throw pairing_error("The phone did not accept the pairing code.");
  if (!srp.verify_server_proof(m4.need(Tlv::PROOF, "pair-setup M4")))
    throw pairing_error("The phone's pair-setup proof is wrong.");

  const Bytes& k = srp.session_key();
  Bytes setup_key = hkdf_sha512(k, "Pair-Setup-Encrypt-Salt", "Pair-Setup-Encrypt-Info");
  auto previous = options_.store.find(identifier_);
  std::string host_id =
      previous && !previous->host_identifier.empty() ? previous->host_identifier : new_host_identifier();
  Ed25519Key host = Ed25519Key::generate();
  Bytes x = hkdf_sha512(k, "Pair-Setup-Controller-Sign-Salt", "Pair-Setup-Controller-Sign-Info");
  Bytes signature = host.sign(concat(x, host_id, host.public_key));
  // What the phone keeps about this PC. Only the identity key matters to us; the other fields carry the
  // placeholder values that phones are known to accept.
  Bytes info = opack_encode(Opack(OpackDict{
      {"altIRK", random_bytes(16)},
      {"btAddr", "11:22:33:44:55:66"},
      {"mac", Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}},
      {"remotepairing_serial_number", "AAAAAAAAAAAA"},
      {"accountID", host_id},
      {"model", "computer-model"},
      {"name", options_.host_name},
  }));
  Bytes m5 = Tlv8()
                 .add(Tlv::IDENTIFIER, to_bytes(host_id))
                 .add(Tlv::PUBLIC_KEY, host.public_key)
                 .add(Tlv::SIGNATURE, signature)
                 .add(Tlv::INFO, info)
                 .encode();
  send_pairing_data(Tlv8()
                        .add(Tlv::ENCRYPTED_DATA, aead_seal(setup_key, label_nonce("PS-Msg05"), m5))
                        .add(Tlv::STATE, 5)
                        .encode(),
                    "setupManualPairing", false, true);
  Tlv8 m6 = Tlv8::decode(receive_pairing_data());
  if (m6.has(Tlv::ERROR_CODE)) throw pairing_error("The phone refused this PC's pairing identity.");
  Tlv8 phone = Tlv8::decode(
      aead_open(setup_key, label_nonce("PS-Msg06"), m6.need(Tlv::ENCRYPTED_DATA, "pair-setup M6")));

  RemotePairRecord record;
  record.host_identifier = host_id;
  record.host_public_key = host.public_key;
  record.host_private_key = host.seed;
  Bytes phone_id = phone.need(Tlv::IDENTIFIER, "pair-setup M6");
  record.peer_identifier.assign(phone_id.begin(), phone_id.end());
  Bytes phone_key = phone.need(Tlv::PUBLIC_KEY, "pair-setup M6");
  if (phone_key.size() != 32) throw pairing_error("The phone's pairing key has the wrong size.");
  // The key is kept, and later pair-verify answers are checked with it, only when M6 is signed the way
  // the phone-side responders we know sign it. No phone has confirmed that layout here: a phone that
  // signs otherwise still pairs (this exchange runs over the trusted USB lockdown service), and its
  // verify answers go unchecked like those of every other client.
  Bytes accessory_x = hkdf_sha512(k, "Pair-Setup-Accessory-Sign-Salt", "Pair-Setup-Accessory-Sign-Info");
  if (auto phone_signature = phone.get(Tlv::SIGNATURE);
      phone_signature &&
      ed25519_verify(phone_key, concat(accessory_x, phone_id, phone_key), *phone_signature))
    record.peer_public_key = phone_key;
  else
    std::cout
        << "The phone's pair-setup signature has an unknown layout; its pair-verify answers will not be "
           "checked."
        << std::endl;
  if (auto phone_info = phone.get(Tlv::INFO)) {
    try {
      Opack decoded = opack_decode(*phone_info);
      const Opack* irk = decoded.find("altIRK");
      if (irk && irk->data() && irk->data()->size() == ALT_IRK_SIZE) record.peer_alt_irk = *irk->data();
    } catch (const Error&) {
      // An Info that cannot be read holds no altIRK: refused below.
    }
  }
  // A record without the altIRK can never be matched to the phone's announcements: saving it would
  // leave the Wi-Fi search asking for a pairing that this pairing cannot fix.
  if (!has_usable_alt_irk(record))
    throw pairing_error(
        "The phone's pairing answer holds no usable altIRK, so this PC could not find it on Wi-Fi.");

  secret_ = k;
  start_main_keys();
  try {
    json answer = encrypted_request({{"request", {{"_0", {{"createRemoteUnlockKey", json::object()}}}}}});
    const json* key = at(answer, {"createRemoteUnlockKey", "hostKey"});
    if (key && key->is_string()) record.remote_unlock_host_key = key->get<std::string>();
  } catch (const Error& e) {
    if (e.kind() != Kind::RemotePairingError) throw;  // some devices offer no remote unlock
  }
  options_.store.save(identifier_, record);
  return record;
}

void RemotePairing::connect(bool autopair) {
  handshake();
  std::optional<RemotePairRecord> record = options_.store.find(identifier_);
  // A record without the altIRK (an older one, or one made by another tool) still verifies, but the Wi-Fi
  // search cannot match it to the phone: with automatic pairing it counts as missing, so that the phone
  // is paired again (under the same host identifier, which pair-setup keeps). That a phone accepts a new
  // pair-setup from a host identifier it already trusts is assumed, as the public clients do.
  if (record && autopair && !has_usable_alt_irk(*record)) record.reset();
  if (!record) {
    // The phone expects a verify after the handshake asked for one: a throwaway identity that it will
    // not know.
    RemotePairRecord none;
    Ed25519Key throwaway = Ed25519Key::generate();
    none.host_identifier = new_host_identifier();
    none.host_private_key = throwaway.seed;
    none.host_public_key = throwaway.public_key;
    record = none;
  }
  if (pair_verify(*record) == Verify::ACCEPTED) return;
  if (!autopair) throw pairing_error("The phone does not accept this PC's Wi-Fi pairing.");
  pair_setup();
  throw remote_pairing_completed_error();
}

json RemotePairing::encrypted_request(const json& request) {
  if (client_key_.empty()) throw runtime_error("The pairing channel has no session yet.");
  Bytes nonce = counter_nonce(encrypted_sequence_);
  std::string text = request.dump();
  if (io::tracing()) io::trace("rppairing", "->", "(encrypted) " + io::masked_json(request));
  Bytes sealed = aead_seal(client_key_, nonce, to_bytes(text));
  json envelope = {{"message", {{"streamEncrypted", {{"_0", base64_encode(sealed)}}}}},
                   {"originatedBy", "host"},
                   {"sequenceNumber", sequence_}};
  stream_.write_all(rppairing_frame(envelope), deadline());
  ++encrypted_sequence_;
  json reply = rppairing_read(stream_, deadline());
  const json* body = at(reply, {"message", "streamEncrypted", "_0"});
  if (!body || !body->is_string()) throw unexpected("message where an encrypted one was due");
  Bytes plain = aead_open(server_key_, nonce, base64_decode(body->get<std::string>()));
  std::optional<json> answer =
      try_parse_outside_json(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
  if (io::tracing())
    io::trace(
        "rppairing", "<-",
        "(encrypted) " + (answer ? io::masked_json(*answer) : io::data_text(plain.data(), plain.size())));
  const json* result = answer ? at(*answer, {"response", "_1"}) : nullptr;
  if (!result || !result->is_object()) throw unexpected("encrypted answer");
  if (const json* error = at(*result, {"errorExtended", "_0"})) {
    std::string why = error_description(*error);
    throw Error(Kind::RemotePairingError, why.empty() ? "The phone refused the request." : why);
  }
  return *result;
}

std::uint16_t RemotePairing::create_tcp_listener() {
  json answer = encrypted_request(
      {{"request",
        {{"_0",
          {{"createListener",
            {{"key", base64_encode(secret_)},
             {"peerConnectionsInfo", json::array({{{"owningPID", platform::process_id()},
                                                   {"owningProcessName", "CoreDeviceService"}}})},
             {"transportProtocolType", "tcp"}}}}}}}});
  const json* port = at(answer, {"createListener", "port"});
  if (!port || !port->is_number_unsigned() || port->get<std::uint64_t>() == 0 ||
      port->get<std::uint64_t>() > 65535)
    throw unexpected("tunnel listener answer");
  return static_cast<std::uint16_t>(port->get<std::uint64_t>());
}

}  // namespace zelvor::ios::rpair
