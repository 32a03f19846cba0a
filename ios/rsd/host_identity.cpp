#include "ios/rsd/host_identity.h"

#include <openssl/evp.h>

#include <cstdio>

#include "platform/error.h"
#include "platform/host.h"

namespace zelvor::ios {

namespace {
// 6ba7b810-9dad-11d1-80b4-00c04fd430c8
constexpr std::uint8_t DNS_NAMESPACE[16] = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                            0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
constexpr std::uint64_t MESSAGING_PROTOCOL_VERSION = 7;
constexpr std::uint64_t REMOTE_XPC_VERSION_FLAGS = 0x0100000000000006;
}  // namespace

XpcUuid dns_name_uuid(const std::string& name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, DNS_NAMESPACE, sizeof DNS_NAMESPACE) == 1 &&
            EVP_DigestUpdate(ctx, name.data(), name.size()) == 1 && EVP_DigestFinal_ex(ctx, digest, &n) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || n < 16) throw runtime_error("Cannot work out this PC's identifier.");
  XpcUuid u;
  for (int i = 0; i < 16; ++i) u.bytes[i] = digest[i];
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x30);  // version 3
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return u;
}

std::string uuid_text(const XpcUuid& uuid) {
  const auto& b = uuid.bytes;
  char out[37];
  std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

const XpcUuid& host_uuid() {
  static const XpcUuid uuid = dns_name_uuid(platform::host_name());
  return uuid;
}

XpcDict host_handshake_message() {
  return {{"MessageType", "Handshake"},
          {"MessagingProtocolVersion", MESSAGING_PROTOCOL_VERSION},
          {"UUID", host_uuid()},
          {"Properties", XpcDict{{"RemoteXPCVersionFlags", REMOTE_XPC_VERSION_FLAGS},
                                 {"SensitivePropertiesVisible", true}}},
          {"Services", XpcDict{}}};
}

}  // namespace zelvor::ios
