#pragma once
// The iPhone listings that feed the scan: USB iPhones, iPhones on Wi-Fi, and the iOS 17 Wi-Fi pair records.
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/discovery/scan.h"
#include "ios/discovery/transport.h"
#include "ios/lockdown/lockdown.h"
#include "wifi/pairing.h"

namespace zelvor::discovery {

struct ListingOptions {
  ios::lockdown::Options lockdown;               // pair records, label; the library's defaults otherwise
  std::chrono::milliseconds usb_limit{30'000};   // opening one USB phone's lockdown client
  std::chrono::milliseconds wifi_limit{10'000};  // the same for a network device of Apple's service
  std::function<void(const std::string&)> log_once;
  // Bonjour for the network lockdown search and the pairing announcements, and the iOS 17 Wi-Fi pair
  // records that recognise them.
  std::function<ios::discovery::TransportPtr()> bonjour;
  std::chrono::milliseconds mobdev2_listen{5'000};
  std::chrono::milliseconds pairing_listen{6'000};
  wifi::RecordReader remote_records;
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

// The stages alone, each adding to `list` the phones whose ids it does not hold yet: the network devices of
// Apple's device service; the phones that answer lockdown at their sync-service addresses; the paired phones
// heard on the pairing service ("17+").
void wifi_stage_usbmux(Records& list, const ListingOptions& options);
void wifi_stage_mobdev2(Records& list, const ListingOptions& options);
void wifi_stage_remotepairing(Records& list, const ListingOptions& options);

// The iOS 17 Wi-Fi pair records as id -> usable for matching announcements (it holds the phone's altIRK);
// any failure of `read` gives an empty map and one line through `print` (on every call: not rate-limited).
PairedMap remote_paired(const wifi::RecordReader& read, const std::function<void(const std::string&)>& print);
PairedMap remote_paired();

}  // namespace zelvor::discovery
