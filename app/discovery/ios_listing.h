#pragma once
// The iPhone listings that feed the scan: USB iPhones, iPhones on Wi-Fi, and the iOS 17 Wi-Fi pair records.
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/discovery/scan.h"
#include "ios/lockdown/lockdown.h"

namespace zelvor::discovery {

struct ListingOptions {
  ios::lockdown::Options lockdown;               // pair records, label; the library's defaults otherwise
  std::chrono::milliseconds usb_limit{30'000};   // opening one USB phone's lockdown client
  std::chrono::milliseconds wifi_limit{10'000};  // the same for a network device of Apple's service
  std::function<void(const std::string&)> log_once;
};

ListingOptions default_listing_options();

// USB iPhones in the order of Apple's device service, with name, version, model, the Developer Mode
// question (iOS 16 and later) and the trust note when the phone does not answer. Fails only when the
// device list cannot be had.
Records ios_usb_devices(const ListingOptions& options);
Records ios_usb_devices();

// iPhones on Wi-Fi: Apple's device service's network devices, then the network lockdown search, then the
// pairing announcements; each stage logs its own failure and the next one runs.
Records ios_wifi_devices(const ListingOptions& options);
Records ios_wifi_devices();

// Stage 1 alone: the network devices of Apple's device service, skipping ids already in `list`.
void wifi_stage_usbmux(Records& list, const ListingOptions& options);

// One stored iOS 17 Wi-Fi pair record: its id and whether it holds the phone's alternate identity key.
struct RemoteRecord {
  std::string id;
  bool has_alt_irk = false;
};
using RemoteRecordReader = std::function<std::vector<RemoteRecord>()>;

// The pair records as id -> usable; any failure of `read` gives an empty map and one line through `print`
// (on every call: the line is not rate-limited).
PairedMap remote_paired(const RemoteRecordReader& read, const std::function<void(const std::string&)>& print);
PairedMap remote_paired();

}  // namespace zelvor::discovery
