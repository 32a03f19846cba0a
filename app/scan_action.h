#pragma once
// The page's scan action on the device scan.
#include <nlohmann/json.hpp>

#include "app/discovery/scan.h"

namespace zelvor {

// The device records of one full scan, as the list the page's "devices" holds.
nlohmann::ordered_json scan_devices(discovery::Scanner& scanner);

}  // namespace zelvor
