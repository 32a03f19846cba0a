#pragma once
// The phone runs that the worker's main dispatches to.
#include <string>

#include "worker/pump.h"

namespace zelvor::worker {

// The iPhone run for the phone `udid` over `link` ("usb" or "wifi").
Task<> run_ios(std::string udid, std::string link, Inbox& inbox);

// The Android run (worker/android.h).
Task<> run_android(std::string serial, Inbox& inbox);

}  // namespace zelvor::worker
