/*
 * Builds one record per phone and link, with its key and two of its notes, by plain string
 * assembly.
 */
#include "app/discovery/record.h"

namespace zelvor::discovery {

std::string trust_note(const std::string& error_kind) { return "Unlock and tap Trust (" + error_kind + ")"; }

std::string not_answering_note(const std::string& error_kind) {
  return "Seen on Wi-Fi but not answering (" + error_kind + ")";
}

// An iPhone reachable both ways gets two keys, "ios|X|usb" and "ios|X|wifi", so its rows stay
// apart.
std::string link_key(const std::string& platform, const std::string& id, const std::string& link) {
  return platform + "|" + id + "|" + link;
}

Record make_record(const std::string& platform, const std::string& id, const std::string& link,
                   const std::string& name, const std::string& version, const std::string& note) {
  Record r;
  r.platform = platform;
  r.id = id;
  r.link = link;
  r.name = name;
  r.version = version;
  r.note = note;
  return r;
}

// A serial with neither mark, even an empty one, counts as USB.
std::string android_link(const std::string& serial) {
  return serial.find(':') != std::string::npos || serial.find("._adb") != std::string::npos ? "wifi" : "usb";
}

}  // namespace zelvor::discovery
