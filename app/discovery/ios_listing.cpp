#include "app/discovery/ios_listing.h"

#include <set>

#include "app/discovery/time_limit.h"
#include "ios/usbmux/usbmux.h"
#include "platform/error.h"
#include "platform/log_once.h"
#include "platform/streams.h"

namespace zelvor::discovery {

namespace {

using ios::lockdown::LockdownClient;

// Opens a lockdown client within `limit`: each request waits at most the limit, and a watchdog cancels
// the exchange when the whole opening takes longer. Either way the failure is a TimeoutError.
std::unique_ptr<LockdownClient> open_within(const std::string& serial, const std::string& connection_type,
                                            ios::lockdown::Options options, std::chrono::milliseconds limit) {
  auto cancel = std::make_shared<ios::io::Cancel>();
  options.cancel = cancel;
  options.request_timeout = std::min(options.request_timeout, limit);
  std::unique_ptr<LockdownClient> client;
  run_within(limit, cancel, [&] { client = ios::lockdown::create_using_usbmux(serial, connection_type, options); });
  return client;
}

std::string value_text(const ios::plist::Plist& values, const char* key, const std::string& fallback) {
  return values.get_string(key).value_or(fallback);
}

int major_of(const std::string& version) {
  size_t dot = version.find('.');
  std::string head = version.substr(0, dot);
  if (head.empty() || head.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::stoi(head);
}

// Stages 2 and 3 (the network lockdown search and the pairing announcements) need Bonjour and the
// RemotePairing records of the Wi-Fi discovery code, which is not in this build yet; until then they find
// nothing.
void wifi_stage_mobdev2(Records&, const ListingOptions&) {}
void wifi_stage_remotepairing(Records&, const ListingOptions&) {}

}  // namespace

ListingOptions default_listing_options() {
  ListingOptions o;
  o.log_once = [](const std::string& text) { platform::log_once(text); };
  return o;
}

Records ios_usb_devices(const ListingOptions& o) {
  Records list;
  for (const auto& device : ios::usbmux::list_devices()) {
    if (device.connection_type != ios::usbmux::USB) continue;
    Record r = make_record("ios", device.serial, "usb", "iPhone", "?", "");
    try {
      auto client = open_within(device.serial, "", o.lockdown, o.usb_limit);
      const auto& values = client->all_values();
      r["name"] = value_text(values, "DeviceName", "iPhone");
      r["version"] = client->product_version();
      r["model"] = value_text(values, "ProductType", "");
      if (major_of(r["version"].get<std::string>()) >= 16) {
        auto on = client->developer_mode_status();
        if (!on.value_or(false)) {
          r["note"] = NOTE_DEVMODE_OFF;
          r["devmode_off"] = true;
        }
      }
    } catch (const std::exception& e) {
      r["note"] = trust_note(kind_name(e));
    }
    list.push_back(std::move(r));
  }
  return list;
}

Records ios_usb_devices() { return ios_usb_devices(default_listing_options()); }

void wifi_stage_usbmux(Records& list, const ListingOptions& o) {
  std::set<std::string> ids;
  for (const auto& r : list) ids.insert(r["id"].get<std::string>());
  for (const auto& device : ios::usbmux::list_devices()) {
    if (device.connection_type != ios::usbmux::NETWORK || ids.count(device.serial)) continue;
    ids.insert(device.serial);
    Record r = make_record("ios", device.serial, "wifi", "iPhone", "?", NOTE_FOUND_ON_WIFI);
    try {
      auto client = open_within(device.serial, ios::usbmux::NETWORK, o.lockdown, o.wifi_limit);
      r["name"] = value_text(client->all_values(), "DeviceName", "iPhone");
      r["version"] = client->product_version();
    } catch (const std::exception& e) {
      r["note"] = not_answering_note(kind_name(e));
    }
    list.push_back(std::move(r));
  }
}

Records ios_wifi_devices(const ListingOptions& o) {
  Records list;
  auto stage = [&](const char* name, void (*body)(Records&, const ListingOptions&)) {
    try {
      body(list, o);
    } catch (const Error& e) {
      if (e.kind() == "CancelledError") throw;
      o.log_once(std::string("Wi-Fi scan (") + name + ") failed: " + e.what());
    } catch (const std::exception& e) {
      o.log_once(std::string("Wi-Fi scan (") + name + ") failed: " + e.what());
    }
  };
  stage("usbmux", wifi_stage_usbmux);
  stage("mobdev2", wifi_stage_mobdev2);
  stage("remotepairing", wifi_stage_remotepairing);
  return list;
}

Records ios_wifi_devices() { return ios_wifi_devices(default_listing_options()); }

PairedMap remote_paired(const RemoteRecordReader& read, const std::function<void(const std::string&)>& print) {
  try {
    PairedMap out;
    for (const auto& record : read()) {
      bool seen = false;
      for (auto& [id, usable] : out)
        if (id == record.id) {
          usable = record.has_alt_irk;
          seen = true;
        }
      if (!seen) out.emplace_back(record.id, record.has_alt_irk);
    }
    return out;
  } catch (const std::exception& e) {
    print(std::string("Could not read Wi-Fi pair records: ") + e.what());
    return {};
  }
}

PairedMap remote_paired() {
  // The iPhone library keeps no RemotePairing records yet (they come with Wi-Fi pairing), so the store
  // reads as empty.
  return remote_paired([] { return std::vector<RemoteRecord>{}; },
                       [](const std::string& line) { platform::print_line(line); });
}

}  // namespace zelvor::discovery
