#pragma once
// SRP-6a as pair-setup uses it: the 3072-bit group of RFC 5054 (g = 5), SHA-512, user "Pair-Setup".
//   k = H(N | PAD(g))    u = H(PAD(A) | PAD(B))    x = H(salt | H(I ":" P))
//   K = H(S)    M1 = H(H(N) xor H(g) | H(I) | salt | A | B | K)    M2 = H(A | M1 | K)
// Numbers inside K, M1 and M2 are written without leading zero bytes (as the reference clients do) and
// the salt as received. Our A always has the full 384 bytes, so the padded and the plain form agree.
#include <memory>
#include <string>

#include "ios/io/io.h"

namespace zelvor::ios::rpair {

using io::Bytes;

inline constexpr const char* SRP_USER = "Pair-Setup";
inline constexpr const char* SRP_DEFAULT_PASSWORD = "000000";

// N of the group, 384 bytes.
const Bytes& srp_prime();

class SrpClient {
 public:
  // Takes the phone's salt and public value B. `a` (the private value) is random unless given.
  // PairingError for a B that is 0 modulo N.
  SrpClient(const std::string& user, const std::string& password, const Bytes& salt,
            const Bytes& server_public, const Bytes& a = {});
  const Bytes& public_key() const { return a_public_; }  // A, 384 bytes
  const Bytes& session_key() const { return key_; }      // K, 64 bytes
  const Bytes& proof() const { return proof_; }          // M1
  bool verify_server_proof(const Bytes& m2) const;

 private:
  Bytes a_public_, key_, proof_, expected_m2_;
};

// The phone's side, for the fake phone and the known-answer tests.
class SrpServer {
 public:
  // `b` (the private value) is random unless given.
  SrpServer(const std::string& user, const std::string& password, const Bytes& salt, const Bytes& b = {});
  const Bytes& public_key() const { return b_public_; }  // B, 384 bytes
  const Bytes& verifier() const { return verifier_; }
  // Checks the client's A and M1; on success the session key is set and M2 returned, else empty.
  Bytes verify_client(const Bytes& client_public, const Bytes& m1);
  const Bytes& session_key() const { return key_; }

 private:
  std::string user_;
  Bytes salt_, b_, verifier_, b_public_, key_;
};

}  // namespace zelvor::ios::rpair
