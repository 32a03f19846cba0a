/*
 * Provides hashing, key derivation, authenticated encryption, key agreement and signatures on top
 * of OpenSSL's EVP interface. Keys are kept as raw bytes, and an operation rebuilds the OpenSSL
 * key it needs from them, so the key structs hold no library handles. Sealing and opening share
 * one cipher routine. Wrong sizes and values that do not verify or open become pairing errors,
 * while library failures become runtime errors; signature checking just answers false.
 */
#include "ios/rpair/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <memory>

#include "platform/error.h"

namespace zelvor::ios::rpair {

namespace {

// These deleters let unique_ptr free the OpenSSL objects when a check throws halfway.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Empties the thread's OpenSSL error queue first, so that old entries are not taken for the cause
// of a later failure.
[[noreturn]] void fail(const char* what) {
  ERR_clear_error();
  throw runtime_error(std::string("Cryptography failed: ") + what + ".");
}

// Serves X25519 and Ed25519 alike, since both use 32-byte raw keys; type picks the algorithm. The
// size is checked here so that a bad key gives a pairing error and not a library failure.
Pkey raw_private(int type, const Bytes& key) {
  if (key.size() != 32) throw pairing_error("A key has the wrong size.");
  Pkey p(EVP_PKEY_new_raw_private_key(type, nullptr, key.data(), key.size()));
  if (!p) fail("private key");
  return p;
}

Pkey raw_public(int type, const Bytes& key) {
  if (key.size() != 32) throw pairing_error("A key has the wrong size.");
  Pkey p(EVP_PKEY_new_raw_public_key(type, nullptr, key.data(), key.size()));
  if (!p) fail("public key");
  return p;
}

Bytes public_of(EVP_PKEY* p) {
  Bytes out(32);
  // Goes in as the buffer size and comes back as the length written, hence the second check.
  std::size_t n = out.size();
  if (EVP_PKEY_get_raw_public_key(p, out.data(), &n) != 1 || n != 32) fail("public key");
  return out;
}

Bytes private_of(EVP_PKEY* p) {
  Bytes out(32);
  std::size_t n = out.size();
  if (EVP_PKEY_get_raw_private_key(p, out.data(), &n) != 1 || n != 32) fail("private key");
  return out;
}

// p stays null until the generation succeeds; the returned Pkey then owns it.
Pkey generate_key(int type) {
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_id(type, nullptr));
  EVP_PKEY* p = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &p) != 1)
    fail("key generation");
  return Pkey(p);
}

// A sealed message is the ciphertext followed by its 16-byte tag: sealing 5 bytes gives 21, and
// opening those 21 gives 5 again. The aad is authenticated but not part of the output, so both
// sides must supply the same bytes.
Bytes chacha(bool encrypt, const Bytes& key, const Bytes& nonce, const Bytes& input, const Bytes& aad) {
  constexpr std::size_t TAG = 16;
  if (key.size() != 32 || nonce.size() != 12)
    throw pairing_error("The cipher key or nonce has the wrong size.");
  // Without this check the subtraction for body below would wrap around to a huge size.
  if (!encrypt && input.size() < TAG) throw pairing_error("A sealed message is too short.");
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  // The order matters: choose the cipher, set the nonce length, then load key and nonce. The -1
  // keeps the direction chosen in the first step.
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), -1) != 1)
    fail("cipher set-up");
  std::size_t body = encrypt ? input.size() : input.size() - TAG;
  int len = 0;
  // A null output pointer marks the input as additional data, which has to go in before the
  // message body.
  if (!aad.empty() &&
      EVP_CipherUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    fail("cipher");
  Bytes out(body + (encrypt ? TAG : 0));
  // An empty message skips this step, and sealing it yields just the tag.
  if (body > 0 && EVP_CipherUpdate(ctx.get(), out.data(), &len, input.data(), static_cast<int>(body)) != 1)
    fail("cipher");
  if (!encrypt) {
    // The expected tag must be set before the final call, which compares it.
    Bytes tag(input.end() - TAG, input.end());
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, TAG, tag.data()) != 1) fail("cipher tag");
  }
  int tail = 0;
  // When opening, this is where the tag is checked. The buffer already holds decrypted but
  // unproven bytes by now, and throwing discards them before a caller can see them.
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + body, &tail) != 1) {
    ERR_clear_error();
    throw pairing_error("A sealed message from the phone did not open (wrong key or damaged).");
  }
  // The tag exists only after the final call; it goes right behind the ciphertext.
  if (encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, TAG, out.data() + body) != 1)
    fail("cipher tag");
  return out;
}

}  // namespace

Error pairing_error(const std::string& message) { return Error(Kind::PairingError, message); }

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  if (n && RAND_bytes(out.data(), static_cast<int>(n)) != 1) fail("random numbers");
  return out;
}

Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

bool same_bytes(const Bytes& a, const Bytes& b) {
  // Sizes are compared first because CRYPTO_memcmp takes a single length for both. It then goes
  // through all bytes, so the time taken does not tell where they differ.
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

std::string base64_encode(const Bytes& data) {
  // Four characters for each started group of three bytes, plus one for the terminating zero that
  // EVP_EncodeBlock writes. Five bytes need 4 * 2 + 1 = 9; the call returns 8, and the resize
  // drops the zero.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                          static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Bytes base64_decode(std::string_view text) {
  auto bad = [] { return value_error("Not base64 text."); };
  if (text.size() % 4 != 0) throw bad();
  // Checked by hand because EVP_DecodeBlock tolerates surrounding white space. Padding is allowed
  // only in the last two places and only when nothing but padding follows, so "ab=c" is refused.
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '/' || (c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '='));
    if (!ok) throw bad();
  }
  Bytes out(text.size() / 4 * 3);
  int n = text.empty() ? 0
                       : EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                         static_cast<int>(text.size()));
  if (n < 0) throw bad();
  // EVP_DecodeBlock counts padding as decoded zero bytes. "QUI=" gives 3 bytes, and taking off one
  // for the padding leaves the 2 bytes of "AB".
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// The parts are fed in one after the other, so only their joined content counts: {"ab", "c"}
// hashes the same as {"abc"}.
Bytes sha512(std::initializer_list<std::string_view> parts) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) != 1) fail("hash");
  for (auto p : parts)
    if (EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) fail("hash");
  Bytes out(64);
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &n) != 1) fail("hash");
  return out;
}

Bytes sha512(const Bytes& data) {
  return sha512({std::string_view(reinterpret_cast<const char*>(data.data()), data.size())});
}

Bytes hkdf_sha512(const Bytes& ikm, std::string_view salt, std::string_view info, std::size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) fail("HKDF");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context keeps its own reference to the algorithm, so this one can go before the context is
  // used.
  EVP_KDF_free(kdf);
  if (!ctx) fail("HKDF");
  char digest[] = "SHA512";
  // Room for digest, key, salt, info and the end marker. The entries point into the caller's data
  // without copying it, so that data must live until the derivation is done.
  OSSL_PARAM params[5];
  int i = 0;
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()),
                                                  ikm.size());
  if (!salt.empty())
    params[i++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size());
  params[i++] =
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  params[i] = OSSL_PARAM_construct_end();
  Bytes out(length);
  // The result is kept so that the context is freed before a failure throws.
  int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) fail("HKDF");
  return out;
}

Bytes aead_seal(const Bytes& key, const Bytes& nonce, const Bytes& plaintext, const Bytes& aad) {
  return chacha(true, key, nonce, plaintext, aad);
}

Bytes aead_open(const Bytes& key, const Bytes& nonce, const Bytes& sealed, const Bytes& aad) {
  return chacha(false, key, nonce, sealed, aad);
}

// The label fills bytes 4 to 11: for "PV-Msg03", n[4] is 'P' and n[11] is '3'. A shorter label
// leaves zeros at the end, and characters after the eighth are ignored.
Bytes label_nonce(std::string_view label8) {
  Bytes n(12, 0);
  for (std::size_t i = 0; i < 8 && i < label8.size(); ++i) n[4 + i] = static_cast<std::uint8_t>(label8[i]);
  return n;
}

// Lowest byte first: counter 258 gives n[0] = 2 and n[1] = 1. A counter must not repeat under the
// same key, because ChaCha20-Poly1305 loses its protection when a nonce is reused.
Bytes counter_nonce(std::uint64_t counter) {
  Bytes n(12, 0);
  for (int i = 0; i < 8; ++i) n[i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return n;
}

X25519Key X25519Key::generate() {
  Pkey p = generate_key(EVP_PKEY_X25519);
  return {private_of(p.get()), public_of(p.get())};
}

// Only the public half is computed; the private bytes are stored as given.
X25519Key X25519Key::from_private(const Bytes& private_key) {
  Pkey p = raw_private(EVP_PKEY_X25519, private_key);
  return {private_key, public_of(p.get())};
}

// Both sides reach the same 32 bytes, each from its own private key and the other's public key.
// The raw result is normally put through a key derivation before it serves as a cipher key.
Bytes X25519Key::shared(const Bytes& peer_public) const {
  Pkey mine = raw_private(EVP_PKEY_X25519, private_key);
  Pkey theirs = raw_public(EVP_PKEY_X25519, peer_public);
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
  Bytes out(32);
  std::size_t n = out.size();
  // OpenSSL refuses an all-zero result (a low-order peer key).
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1 || n != 32) {
    // Failures here are reported as a pairing error because the peer's value is an input to the
    // derivation.
    ERR_clear_error();
    throw pairing_error("The phone's key exchange value is unusable.");
  }
  return out;
}

Ed25519Key Ed25519Key::generate() {
  Pkey p = generate_key(EVP_PKEY_ED25519);
  return {private_of(p.get()), public_of(p.get())};
}

Ed25519Key Ed25519Key::from_seed(const Bytes& seed) {
  Pkey p = raw_private(EVP_PKEY_ED25519, seed);
  return {seed, public_of(p.get())};
}

// No digest is named because Ed25519 does its own hashing and needs the whole message in one call.
// The same seed and message always give the same signature.
Bytes Ed25519Key::sign(const Bytes& message) const {
  Pkey p = raw_private(EVP_PKEY_ED25519, seed);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  Bytes sig(64);
  std::size_t n = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, p.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &n, message.data(), message.size()) != 1 || n != 64)
    fail("signature");
  return sig;
}

// Malformed sizes, an unusable key and a wrong signature all give false, so callers have a single
// result to test.
bool ed25519_verify(const Bytes& public_key, const Bytes& message, const Bytes& signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  Pkey p(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  bool ok =
      p && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, p.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  // A failed check leaves entries in the error queue even though nothing is thrown, so they are
  // cleared here.
  ERR_clear_error();
  return ok;
}

}  // namespace zelvor::ios::rpair
