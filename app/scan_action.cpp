#include "app/scan_action.h"

namespace zelvor {

nlohmann::ordered_json device_json(const discovery::Record& r) {
  nlohmann::ordered_json out;
  out["platform"] = r.platform;
  out["id"] = r.id;
  out["link"] = r.link;
  out["name"] = r.name;
  out["version"] = r.version;
  out["note"] = r.note;
  if (r.model) out["model"] = *r.model;
  if (r.devmode_off) out["devmode_off"] = true;
  // The page has always seen a USB iPhone's online state after its key: the scan's last step, which also
  // writes the key, is what marks it online. Every other record's online state comes from before.
  bool online_last = r.platform == "ios" && r.link == "usb";
  if (r.online && !online_last) out["online"] = *r.online;
  out["key"] = r.key;
  if (r.online && online_last) out["online"] = *r.online;
  return out;
}

nlohmann::ordered_json devices_json(const discovery::Records& records) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& r : records) list.push_back(device_json(r));
  return list;
}

nlohmann::ordered_json scan_devices(discovery::Scanner& scanner) { return devices_json(scanner.scan()); }

}  // namespace zelvor
