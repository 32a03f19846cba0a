#pragma once
#include <string>

namespace zelvor::platform {

// This PC's host name as the network knows it (gethostname on POSIX, the DNS host name on Windows);
// empty when the system gives none.
std::string host_name();

}  // namespace zelvor::platform
