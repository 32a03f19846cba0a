#pragma once
// Who this PC is to a phone's service discovery. Since iOS 27.2 a phone remembers the last peer's UUID per
// tunnel and drops every advertised service listener when the next one differs, so the UUID must be the
// same for every connection from this PC, in every process.
#include <string>

#include "ios/rsd/xpc.h"

namespace zelvor::ios {

// The name-based UUID (version 3, MD5) of `name` in the DNS namespace, as RFC 4122 section 4.3 makes it.
XpcUuid dns_name_uuid(const std::string& name);
// Upper-case text with dashes.
std::string uuid_text(const XpcUuid& uuid);

// dns_name_uuid of this PC's host name, worked out once per process (as the other clients do).
const XpcUuid& host_uuid();

// The host's Handshake message on the discovery connection: without it the phone treats us as a legacy peer.
XpcDict host_handshake_message();

}  // namespace zelvor::ios
