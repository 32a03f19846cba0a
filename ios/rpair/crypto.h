#pragma once
// The primitives of RemotePairing, all from OpenSSL 3: SHA-512, HKDF-SHA512, ChaCha20-Poly1305, X25519 and
// Ed25519. Keys and signatures are raw bytes as they travel on the wire.
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "ios/io/io.h"

namespace zelvor::ios::rpair {

using io::Bytes;

// A failure of the pairing exchange itself (bad proof, signature or sealed message).
Error pairing_error(const std::string& message);

Bytes random_bytes(std::size_t n);
Bytes to_bytes(std::string_view text);
// Constant-time equality (false for different sizes).
bool same_bytes(const Bytes& a, const Bytes& b);
// The parts (Bytes or text) one after the other.
template <class... Parts>
Bytes concat(const Parts&... parts) {
  Bytes out;
  (out.insert(out.end(), std::begin(parts), std::end(parts)), ...);
  return out;
}

std::string base64_encode(const Bytes& data);
// Standard alphabet with padding; ValueError for anything else.
Bytes base64_decode(std::string_view text);

Bytes sha512(std::initializer_list<std::string_view> parts);
Bytes sha512(const Bytes& data);
// RFC 5869 with SHA-512; an empty salt stands for none.
Bytes hkdf_sha512(const Bytes& ikm, std::string_view salt, std::string_view info, std::size_t length = 32);

// ChaCha20-Poly1305 (RFC 8439): the ciphertext carries its 16-byte tag at the end. `aead_open` raises a
// PairingError when the tag does not match.
Bytes aead_seal(const Bytes& key, const Bytes& nonce, const Bytes& plaintext, const Bytes& aad = {});
Bytes aead_open(const Bytes& key, const Bytes& nonce, const Bytes& sealed, const Bytes& aad = {});
// The two nonce layouts: 4 zero bytes and an 8-byte label ("PV-Msg03"), or a u64 little-endian counter
// and 4 zero bytes.
Bytes label_nonce(std::string_view label8);
Bytes counter_nonce(std::uint64_t counter);

struct X25519Key {
  Bytes private_key;  // 32 bytes
  Bytes public_key;   // 32 bytes
  static X25519Key generate();
  static X25519Key from_private(const Bytes& private_key);
  // The shared secret with a peer's public key; PairingError for a key of the wrong size or a
  // degenerate result.
  Bytes shared(const Bytes& peer_public) const;
};

struct Ed25519Key {
  Bytes seed;        // the 32-byte private key
  Bytes public_key;  // 32 bytes
  static Ed25519Key generate();
  static Ed25519Key from_seed(const Bytes& seed);
  Bytes sign(const Bytes& message) const;
};
bool ed25519_verify(const Bytes& public_key, const Bytes& message, const Bytes& signature);

}  // namespace zelvor::ios::rpair
