/*
 * Makes random and name-based UUIDs as raw bytes, stamps the version and variant bits into them,
 * and writes the 16 bytes as dashed text.
 */
#include "ios/io/uuid.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>

#include "platform/error.h"

namespace zelvor::ios::io {

namespace {
// 6ba7b810-9dad-11d1-80b4-00c04fd430c8
constexpr std::uint8_t DNS_NAMESPACE[16] = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                            0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

// The low bits survive: with version 4, byte 6 of 0xAB becomes 0x4B, and a byte 8 of 0xFF becomes
// 0xBF.
UuidBytes with_version(UuidBytes b, int version) {
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | (version << 4));
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return b;
}
}  // namespace

std::string random_uuid() {
  UuidBytes b;
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw runtime_error("No random numbers.");
  return uuid_text(with_version(b, 4));
}

// MD5 runs over the 16 namespace bytes first and the name after them; swapping the two would
// change every identifier.
UuidBytes dns_name_uuid(const std::string& name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, DNS_NAMESPACE, sizeof DNS_NAMESPACE) == 1 &&
            EVP_DigestUpdate(ctx, name.data(), name.size()) == 1 && EVP_DigestFinal_ex(ctx, digest, &n) == 1;
  // Comes before the check so that the context is freed on failure too; a null one is accepted.
  EVP_MD_CTX_free(ctx);
  if (!ok || n < 16) throw runtime_error("Cannot work out this PC's identifier.");
  UuidBytes b;
  for (int i = 0; i < 16; ++i) b[i] = digest[i];
  return with_version(b, 3);
}

std::string uuid_text(const UuidBytes& b) {
  // 32 hex digits, 4 dashes and the closing zero make 37.
  char out[37];
  std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

}  // namespace zelvor::ios::io
