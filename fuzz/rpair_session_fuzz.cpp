// The RemotePairing session past its cryptography: a phone that gets every key and seal right and then
// answers with fuzzed content, so that the host's handling of what only a paired phone can send is reached.
//   mode 0: pair-verify with a stored record, then encrypted requests (createListener and others) whose
//           sealed answers are fuzzed;
//   mode 1: pair-setup whose M2 carries a fuzzed salt and SRP value B (0, N, past N, short, long ...) and
//           whose M4 proof is fuzzed;
//   mode 2: pair-setup that passes the SRP proofs, with a fuzzed (correctly sealed) M6 and a fuzzed answer
//           to createRemoteUnlockKey.
// Input: the mode byte, then pieces, each a u16 big-endian length and that many bytes (missing ones are
// empty).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include <openssl/bn.h>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_folder.h"
#include "ios/rpair/crypto.h"
#include "ios/rpair/rppairing.h"
#include "ios/rpair/srp.h"
#include "ios/rpair/tlv8.h"
#include "platform/error.h"

using namespace zelvor;
using namespace zelvor::ios;
using namespace zelvor::ios::rpair;
using json = nlohmann::json;

namespace {

const std::string PHONE_ID = "FUZZ-PHONE";

class Pieces {
 public:
  Pieces(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  Bytes next() {
    if (at_ + 2 > size_) return {};
    std::size_t n = (std::size_t(data_[at_]) << 8) | data_[at_ + 1];
    at_ += 2;
    n = std::min(n, size_ - at_);
    Bytes out(data_ + at_, data_ + at_ + n);
    at_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_, at_ = 0;
};

const Ed25519Key& phone_key() {
  static const Ed25519Key key = Ed25519Key::from_seed(Bytes(32, 0x5A));
  return key;
}

// The phone: each whole frame the host writes is answered at once into what the host reads next.
class Phone : public io::Stream {
 public:
  Phone(int mode, Pieces& pieces) : mode_(mode), pieces_(pieces) {}

  std::size_t read_some(void* buffer, std::size_t n, io::Deadline) override {
    std::size_t k = std::min(n, answers_.size() - read_);
    std::memcpy(buffer, answers_.data() + read_, k);
    read_ += k;
    return k;  // 0: the phone hung up
  }
  using Stream::write_all;
  void write_all(const void* data, std::size_t n, io::Deadline) override {
    auto* p = static_cast<const std::uint8_t*>(data);
    heard_.insert(heard_.end(), p, p + n);
    while (heard_.size() >= 11) {
      std::size_t len = (std::size_t(heard_[9]) << 8) | heard_[10];
      if (heard_.size() < 11 + len) break;
      json message = json::parse(heard_.begin() + 11, heard_.begin() + 11 + static_cast<std::ptrdiff_t>(len));
      heard_.erase(heard_.begin(), heard_.begin() + 11 + static_cast<std::ptrdiff_t>(len));
      answer(message);
    }
  }
  void close() noexcept override {}
  int native_fd() const noexcept override { return -1; }

  bool sent_m3 = false;  // the host went on past the phone's M2 in pair-setup

 private:
  void send(const json& message) {
    Bytes frame = rppairing_frame(message);
    answers_.insert(answers_.end(), frame.begin(), frame.end());
  }
  void plain(const json& body) {
    send({{"message", {{"plain", {{"_0", body}}}}}, {"originatedBy", "device"}});
  }
  void pairing_data(const Bytes& tlv, const char* kind) {
    plain({{"event", {{"_0", {{"pairingData", {{"_0", {{"data", base64_encode(tlv)}, {"kind", kind}}}}}}}}}});
  }

  void answer(const json& message) {
    if (message.contains("message") && message["message"].contains("streamEncrypted")) {
      // The host's request opens with the host's key; the fuzzed answer is sealed with the phone's.
      Bytes nonce = counter_nonce(sequence_++);
      aead_open(hkdf_sha512(secret_, "", "ClientEncrypt-main"), nonce,
                base64_decode(message["message"]["streamEncrypted"]["_0"].get<std::string>()));
      Bytes reply = pieces_.next();
      send({{"message",
             {{"streamEncrypted",
               {{"_0",
                 base64_encode(aead_seal(hkdf_sha512(secret_, "", "ServerEncrypt-main"), nonce, reply))}}}}},
            {"originatedBy", "device"}});
      return;
    }
    const json& body = message["message"]["plain"]["_0"];
    if (body.contains("request")) {
      plain({{"response",
              {{"_1",
                {{"handshake",
                  {{"_0",
                    {{"wireProtocolVersion", 19}, {"peerDeviceInfo", {{"identifier", PHONE_ID}}}}}}}}}}}});
      return;
    }
    if (!body["event"]["_0"].contains("pairingData")) return;  // pairVerifyFailed
    const json& pd = body["event"]["_0"]["pairingData"]["_0"];
    std::string kind = pd["kind"].get<std::string>();
    Tlv8 in = Tlv8::decode(base64_decode(pd["data"].get<std::string>()));
    if (kind == "verifyManualPairing" && in.state() == 1) {
      host_ephemeral_ = in.need(Tlv::PUBLIC_KEY, "M1");
      shared_ = ephemeral_.shared(host_ephemeral_);
      Bytes key = hkdf_sha512(shared_, "Pair-Verify-Encrypt-Salt", "Pair-Verify-Encrypt-Info");
      Bytes signature = phone_key().sign(concat(ephemeral_.public_key, PHONE_ID, host_ephemeral_));
      Bytes inner = Tlv8().add(Tlv::IDENTIFIER, to_bytes(PHONE_ID)).add(Tlv::SIGNATURE, signature).encode();
      pairing_data(Tlv8()
                       .add(Tlv::STATE, 2)
                       .add(Tlv::PUBLIC_KEY, ephemeral_.public_key)
                       .add(Tlv::ENCRYPTED_DATA, aead_seal(key, label_nonce("PV-Msg02"), inner))
                       .encode(),
                   kind.c_str());
    } else if (kind == "verifyManualPairing" && in.state() == 3) {
      secret_ = shared_;
      pairing_data(Tlv8().add(Tlv::STATE, 4).encode(), kind.c_str());
    } else if (kind == "setupManualPairing" && in.state() == 1) {
      Bytes salt = pieces_.next();
      if (mode_ == 1) {
        Bytes b = pieces_.next();
        pairing_data(Tlv8().add(Tlv::STATE, 2).add(Tlv::SALT, salt).add(Tlv::PUBLIC_KEY, b).encode(),
                     kind.c_str());
        return;
      }
      if (salt.empty()) salt = Bytes(16, 7);
      srp_.emplace(SRP_USER, SRP_DEFAULT_PASSWORD, salt);
      pairing_data(
          Tlv8().add(Tlv::STATE, 2).add(Tlv::SALT, salt).add(Tlv::PUBLIC_KEY, srp_->public_key()).encode(),
          kind.c_str());
    } else if (kind == "setupManualPairing" && in.state() == 3) {
      sent_m3 = true;
      Bytes proof = srp_ ? srp_->verify_client(in.need(Tlv::PUBLIC_KEY, "M3"), in.need(Tlv::PROOF, "M3"))
                         : pieces_.next();
      if (srp_ && proof.empty()) __builtin_trap();  // the host's own proof is right
      pairing_data(Tlv8().add(Tlv::STATE, 4).add(Tlv::PROOF, proof).encode(), kind.c_str());
    } else if (kind == "setupManualPairing" && in.state() == 5 && srp_) {
      secret_ = srp_->session_key();
      Bytes key = hkdf_sha512(secret_, "Pair-Setup-Encrypt-Salt", "Pair-Setup-Encrypt-Info");
      pairing_data(Tlv8()
                       .add(Tlv::ENCRYPTED_DATA, aead_seal(key, label_nonce("PS-Msg06"), pieces_.next()))
                       .add(Tlv::STATE, 6)
                       .encode(),
                   kind.c_str());
    }
  }

  int mode_;
  Pieces& pieces_;
  Bytes heard_, answers_;
  std::size_t read_ = 0;
  X25519Key ephemeral_ = X25519Key::generate();
  Bytes host_ephemeral_, shared_, secret_;
  std::uint64_t sequence_ = 0;
  std::optional<SrpServer> srp_;
};

bool is_zero_mod_n(const Bytes& b) {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* value = BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr);
  BIGNUM* n = BN_bin2bn(srp_prime().data(), static_cast<int>(srp_prime().size()), nullptr);
  BIGNUM* rest = BN_new();
  bool zero = BN_mod(rest, value, n, ctx) == 1 && BN_is_zero(rest);
  BN_free(rest);
  BN_free(n);
  BN_free(value);
  BN_CTX_free(ctx);
  return zero;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  int mode = data[0] % 3;
  Pieces pieces(data + 1, size - 1);
  const auto& dir = fuzz::fuzz_folder();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    std::filesystem::remove_all(entry.path(), ec);
  RemotePairingOptions options;
  options.host_name = "Fuzz PC";
  options.store.folder = dir / "lockdown";
  Phone phone(mode, pieces);
  RemotePairing session(phone, "00008110-000A1B2C3D4E801E", options);
  try {
    session.handshake();
    if (mode == 0) {
      RemotePairRecord record;
      Ed25519Key host = Ed25519Key::from_seed(Bytes(32, 0x11));
      record.host_identifier = "FUZZ-HOST";
      record.host_private_key = host.seed;
      record.host_public_key = host.public_key;
      record.peer_identifier = PHONE_ID;
      record.peer_public_key = phone_key().public_key;
      if (session.pair_verify(record) != Verify::ACCEPTED) __builtin_trap();  // every proof is right
      for (int i = 0; i < 4; ++i) {
        try {
          if (i % 2 == 0) {
            std::uint16_t port = session.create_tcp_listener();
            if (port == 0) __builtin_trap();
          } else {
            json answer = session.encrypted_request({{"request", {{"_0", {{"fuzz", json::object()}}}}}});
            if (!answer.is_object()) __builtin_trap();
          }
        } catch (const Error& e) {
          if (e.kind() == Kind::ConnectionFailedError) break;
        }
      }
    } else {
      RemotePairRecord record = session.pair_setup();
      if (record.peer_public_key.size() != 32 || record.host_private_key.size() != 32) __builtin_trap();
      auto saved = options.store.find("00008110-000A1B2C3D4E801E");
      if (!saved || saved->peer_public_key != record.peer_public_key ||
          saved->peer_identifier != record.peer_identifier ||
          saved->remote_unlock_host_key != record.remote_unlock_host_key)
        __builtin_trap();
    }
  } catch (const Error&) {
  }
  // A B that is 0 modulo N gives away the session key: the host must stop before its M3.
  if (mode == 1 && phone.sent_m3) {
    Pieces again(data + 1, size - 1);
    again.next();  // the salt
    if (is_zero_mod_n(again.next())) __builtin_trap();
  }
  return 0;
}
