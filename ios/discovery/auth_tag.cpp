/*
 * Computes the short Base64 tags by which a known phone can be recognised in its Bonjour
 * announcements. One kind takes six bytes of a SipHash under a 16-byte key, the other eight bytes
 * of an HMAC whose key is first derived from the host ID. Both are pure functions of their
 * arguments, so a caller can compute the tag for each phone it knows and compare it with the
 * announced one.
 */
#include "ios/discovery/auth_tag.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <memory>

#include "ios/io/bytes.h"
#include "platform/error.h"

namespace zelvor::ios::discovery {

namespace {

// `b` must be from 1 to 63, as a shift by 64 bits is undefined.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

std::uint64_t le64(const std::uint8_t* p) { return io::get_le(p, 8); }

std::string base64(const std::uint8_t* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  // EVP_EncodeBlock also writes a closing zero byte, which lands on the string's own terminator.
  // Its return value does not count that byte.
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace

std::uint64_t siphash24(const io::Bytes& key, const std::string& message) {
  if (key.size() != 16) throw value_error("A SipHash key has 16 bytes.");
  std::uint64_t k0 = le64(key.data()), k1 = le64(key.data() + 8);
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
  auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  const auto* m = reinterpret_cast<const std::uint8_t*>(message.data());
  std::size_t n = message.size(), full = n - n % 8;
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t word = le64(m + i);
    v3 ^= word;
    round();
    round();
    v0 ^= word;
  }
  // The last word carries the length modulo 256 in its top byte and the leftover bytes below it.
  // For 10 bytes, `full` is 8 and the word is 10 << 56 | m[9] << 8 | m[8]. It is mixed in even
  // when nothing is left over.
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t i = 0; i < n % 8; ++i) last |= static_cast<std::uint64_t>(m[full + i]) << (8 * i);
  v3 ^= last;
  round();
  round();
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

std::string remotepairing_auth_tag(const io::Bytes& alt_irk, const std::string& identifier) {
  std::uint64_t h = siphash24(alt_irk, identifier);
  std::uint8_t tag[6];
  // Takes the low six bytes, highest first: 0x1122334455667788 gives 33 44 55 66 77 88, which is
  // eight Base64 characters without padding.
  for (int i = 0; i < 6; ++i) tag[i] = static_cast<std::uint8_t>(h >> (8 * (5 - i)));
  return base64(tag, sizeof tag);
}

std::string mobdev2_auth_tag(const std::string& host_id, const std::string& identifier) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                  EVP_PKEY_CTX_free);
  unsigned char key[32];
  // Goes in as the room in `key` and comes back as the length derived, hence the check after the
  // call.
  std::size_t key_len = sizeof key;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha512()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), reinterpret_cast<const unsigned char*>(host_id.data()),
                                 static_cast<int>(host_id.size())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), key, &key_len) <= 0 || key_len != sizeof key)
    throw runtime_error("HKDF failed.");
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (!HMAC(EVP_sha256(), key, sizeof key, reinterpret_cast<const unsigned char*>(identifier.data()),
            identifier.size(), mac, &mac_len))
    throw runtime_error("HMAC failed.");
  // Only the first 8 of the 32 MAC bytes are used, giving 12 characters that end in one '='.
  return base64(mac, 8);
}

}  // namespace zelvor::ios::discovery
