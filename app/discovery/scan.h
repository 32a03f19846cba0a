#pragma once
// The device scan: every phone the user can drive, as device records, one scan at a time.
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/discovery/record.h"

namespace zelvor {
class Store;
}
namespace zelvor::links {
class LinkTable;
}

namespace zelvor::discovery {

using Records = std::vector<Record>;
// Wi-Fi pair-record id -> usable for matching announcements, in the store's order.
using PairedMap = std::vector<std::pair<std::string, bool>>;

// A saved iPhone: its name and a version that was read from it (never "?" or "17+").
struct SavedPhone {
  std::string name, version;
};
// The saved iPhones by id, in the store's order.
using SavedPhones = std::vector<std::pair<std::string, SavedPhone>>;

// Where the scan's findings come from. Each is replaceable so that tests can feed fakes.
struct ScanSources {
  std::function<Records()> usb;          // ios_usb_devices
  std::function<Records()> wifi;         // ios_wifi_devices
  std::function<PairedMap()> paired;     // remote_paired
  std::function<std::string()> android;  // adb's standard output for "devices -l"
  std::function<void(const std::string&)> log_once;
  std::function<void(const Records&)> publish;  // replaces `found` in one step
};

// The sources of the running program: the iPhone library through usbmuxd, adb_path() and the link table's
// `found`.
ScanSources default_sources(links::LinkTable& table);

// The Android rows of adb's device list (its standard output): the header line dropped, adb's "*" notices
// and any line whose second field is not one of adb's state words skipped.
Records android_rows(const std::string& devices_output);

class Scanner {
 public:
  Scanner(Store& store, ScanSources sources);
  // Takes the scan lock (waiting while another scan runs), scans, releases it also on failure.
  Records scan();
  // The scan without the lock.
  Records scan_now();

 private:
  // The steps of a scan, in order: USB iPhones, remembered in the store; Wi-Fi iPhones heard now; saved
  // and paired iPhones not heard; Android phones.
  Records usb_iphones();
  SavedPhones remember(const Records& usb);
  std::set<std::string> add_wifi_iphones(Records& list, SavedPhones& saved);
  void add_unheard_iphones(Records& list, const SavedPhones& saved, const std::set<std::string>& heard);
  void add_android_phones(Records& list);

  Store& store_;
  ScanSources src_;
  std::mutex scan_lock_;
};

}  // namespace zelvor::discovery
