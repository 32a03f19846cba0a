#pragma once
// The page's scan action on the device scan: where the scan's records become the page's JSON.
#include <nlohmann/json.hpp>

#include "app/discovery/scan.h"

namespace zelvor {

// One device record as the page receives it. Members in the page's order: platform, id, link, name,
// version, note, then model and devmode_off where the record has them, then key and online (online first
// where the listing set it, after the key where the scan marked a USB iPhone online).
nlohmann::ordered_json device_json(const discovery::Record& record);
// The records as the list the page's "devices" holds.
nlohmann::ordered_json devices_json(const discovery::Records& records);

// The device records of one full scan, as the list the page's "devices" holds.
nlohmann::ordered_json scan_devices(discovery::Scanner& scanner);

}  // namespace zelvor
