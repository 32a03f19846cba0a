#pragma once
// A fake CoreDeviceProxy: what the phone's lockdown service does after TLS, handed to a fake phone
// network process (fake_phone_net), byte for byte in both directions.
#include "ios/io/io.h"
#include "tests/fakes/lib/fake_phone_process.h"

namespace zelvor::fakes {

// Serves one CoreDeviceProxy connection until either side ends it.
void serve_core_device_proxy(ios::io::StreamPtr tls, FakePhoneProcess& phone);

}  // namespace zelvor::fakes
