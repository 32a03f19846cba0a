#pragma once
// The device record: one offered phone connection (one phone over one link) as the device scan finds it.
// The scan builds it; the link table keeps the last scan's records and reads only their keys. It lives
// here, below the scan, because the table must know it and the scan already depends on the links.
#include <optional>
#include <string>

namespace zelvor::links {

struct DeviceRecord {
  std::string platform;  // "ios" or "android"
  std::string id;        // an iPhone's UDID or an Android phone's adb serial
  std::string link;      // "usb" or "wifi": the connection this record offers
  std::string name;
  // As the phone reports it; "?" when it was not read, "17+" when the phone is known only by its Wi-Fi
  // pairing, empty for Android.
  std::string version;
  std::string note;                  // empty when the phone is ready, else a sentence for the user
  std::optional<bool> online;        // none for iPhones that are only saved or only paired
  std::string key;                   // the link key, set by the scan once the record is complete
  std::optional<std::string> model;  // USB iPhones whose lockdown connection opened ("ProductType")
  bool devmode_off = false;          // a USB iPhone on iOS 16 or later with Developer Mode off
};

}  // namespace zelvor::links
