#pragma once
// This PC and process as peers see them.
#include <string>

namespace zelvor::platform {

// The PC's host name (empty when the system does not say).
std::string host_name();
// The identifier of this process.
long process_id();

}  // namespace zelvor::platform
