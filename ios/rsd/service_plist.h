#pragma once
// Lockdown-style messages on a service stream inside the tunnel: u32 big-endian length + property list
// (XML out, XML or binary in), and the RSDCheckin that ".shim.remote" services want first.
#include <chrono>
#include <memory>
#include <string>

#include <plist/plist.h>

#include "ios/tunnel/netstack.h"

namespace zelvor::ios {

struct PlistDeleter {
  void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using PlistHandle = std::unique_ptr<void, PlistDeleter>;

void send_service_plist(ByteStream& stream, plist_t message, std::chrono::milliseconds limit);
// ValueError on a message over 4 MiB or one that is not a property list.
PlistHandle receive_service_plist(ByteStream& stream, std::chrono::milliseconds limit);
std::string plist_string_at(plist_t dict, const char* key);

// Checks in with a ".shim.remote" service: sends RSDCheckin and reads its two answers. The service's
// Error (from the StartService answer) raises a RuntimeError naming it.
void rsd_checkin(ByteStream& stream, const std::string& label, std::chrono::milliseconds limit);

}  // namespace zelvor::ios
