/*
 * Builds what the host says about itself in discovery: a UUID derived from its host name, and the
 * Handshake dictionary that carries it, which rsd_handshake encodes and sends.
 */
#include "ios/rsd/host_identity.h"

#include "ios/io/uuid.h"
#include "platform/error.h"
#include "platform/host.h"

namespace zelvor::ios {

namespace {
constexpr std::uint64_t MESSAGING_PROTOCOL_VERSION = 7;
constexpr std::uint64_t REMOTE_XPC_VERSION_FLAGS = 0x0100000000000006;
}  // namespace

XpcUuid dns_name_uuid(const std::string& name) { return XpcUuid{io::dns_name_uuid(name)}; }

std::string uuid_text(const XpcUuid& uuid) { return io::uuid_text(uuid.bytes); }

const XpcUuid& host_uuid() {
  // Set on the first call and then kept, so a host renamed while the process runs still presents
  // the earlier UUID.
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
