/*
 * Builds the iPhone records for the scan. The USB listing opens a lockdown client on each cabled
 * phone and keeps a record even when that fails. The Wi-Fi listing runs three stages over one
 * shared list, from the source that gives most detail to the one that gives least, and each stage
 * skips ids already present, so the first record for a phone wins. Separately, the stored remote
 * pair records are reduced to a list of ids, each marked usable or not.
 */
#include "app/discovery/ios_listing.h"

#include <set>

#include "app/discovery/time_limit.h"
#include "ios/discovery/discovery.h"
#include "ios/io/trace.h"
#include "ios/usbmux/usbmux.h"
#include "platform/error.h"
#include "platform/log_once.h"
#include "platform/streams.h"
#include "wifi/wifi.h"

namespace zelvor::discovery {

namespace {

using ios::lockdown::LockdownClient;

// Opens a lockdown client within `limit`: each request waits at most the limit, and a watchdog cancels
// the exchange when the whole opening takes longer. Either way the failure is a TimeoutError.
std::unique_ptr<LockdownClient> open_within(const std::string& serial, const std::string& connection_type,
                                            ios::lockdown::Options options, std::chrono::milliseconds limit) {
  // Each opening gets a Cancel of its own, replacing the caller's in this copy of the options, so
  // a watchdog that fires for one phone does not cancel the opening of the next.
  auto cancel = std::make_shared<ios::io::Cancel>();
  options.cancel = cancel;
  options.request_timeout = std::min(options.request_timeout, limit);
  std::unique_ptr<LockdownClient> client;
  run_within(limit, cancel,
             [&] { client = ios::lockdown::create_using_usbmux(serial, connection_type, options); });
  return client;
}

std::string value_text(const ios::plist::Plist& values, const char* key, const std::string& fallback) {
  return values.get_string(key).value_or(fallback);
}

// "16.4.1" gives 16 and "17" gives 17; an empty, "?" or otherwise non-numeric head gives 0, which
// compares as older than any real version instead of failing.
int major_of(const std::string& version) {
  size_t dot = version.find('.');
  std::string head = version.substr(0, dot);
  if (head.empty() || head.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::stoi(head);
}

std::set<std::string> ids_of(const Records& list) {
  std::set<std::string> ids;
  for (const auto& r : list) ids.insert(r.id);
  return ids;
}

}  // namespace

ListingOptions default_listing_options() {
  // The scan's messages to phones go to ios-trace-scan.log when ZELVOR_IOS_TRACE=1.
  static const bool traced = [] {
    // Runs once per process, as the initialiser of a static; later calls of this function do not
    // start the trace again.
    ios::io::start_trace_from_environment("scan");
    return true;
  }();
  (void)traced;
  ListingOptions o;
  o.log_once = [](const std::string& text) { platform::log_once(text); };
  o.bonjour = [] { return wifi::surroundings().bonjour(); };
  // The listen times set in ListingOptions go in as the argument, and the answer replaces them.
  o.mobdev2_listen = wifi::surroundings().listen_time(o.mobdev2_listen);
  o.pairing_listen = wifi::surroundings().listen_time(o.pairing_listen);
  o.remote_records = wifi::stored_remote_pair_records;
  return o;
}

Records ios_usb_devices(const ListingOptions& o) {
  Records list;
  for (const auto& device : ios::usbmux::list_devices()) {
    // Apple's service can list one phone twice, for the cable and for the network; only the cable
    // entry counts here.
    if (device.connection_type != ios::usbmux::USB) continue;
    // Filled with placeholders before the phone is asked, so a failure halfway keeps what was read
    // so far: a known name can stand beside version "?".
    Record r = make_record("ios", device.serial, "usb", "iPhone", "?", "");
    try {
      auto client = open_within(device.serial, "", o.lockdown, o.usb_limit);
      const auto& values = client->all_values();
      r.name = value_text(values, "DeviceName", "iPhone");
      r.version = client->product_version();
      r.model = value_text(values, "ProductType", "");
      if (major_of(r.version) >= 16) {
        auto on = client->developer_mode_status();
        // No answer to the question counts as off, so the phone gets the note in that case too.
        if (!on.value_or(false)) {
          r.note = NOTE_DEVMODE_OFF;
          r.devmode_off = true;
        }
      }
    } catch (const std::exception& e) {
      r.note = trust_note(kind_name(e));
    }
    list.push_back(std::move(r));
  }
  return list;
}

Records ios_usb_devices() { return ios_usb_devices(default_listing_options()); }

void wifi_stage_usbmux(Records& list, const ListingOptions& o) {
  std::set<std::string> ids = ids_of(list);
  for (const auto& device : ios::usbmux::list_devices()) {
    if (device.connection_type != ios::usbmux::NETWORK || ids.count(device.serial)) continue;
    // Added before the phone is contacted, so a serial listed twice is opened and recorded once.
    ids.insert(device.serial);
    Record r = make_record("ios", device.serial, "wifi", "iPhone", "?", NOTE_FOUND_ON_WIFI);
    try {
      auto client = open_within(device.serial, ios::usbmux::NETWORK, o.lockdown, o.wifi_limit);
      r.name = value_text(client->all_values(), "DeviceName", "iPhone");
      r.version = client->product_version();
    } catch (const std::exception& e) {
      // The record stays in the list although the phone did not answer, and the later stages then
      // skip this id.
      r.note = not_answering_note(kind_name(e));
    }
    list.push_back(std::move(r));
  }
}

void wifi_stage_mobdev2(Records& list, const ListingOptions& o) {
  if (!o.bonjour) return;
  auto transport = o.bonjour();
  auto answers = ios::discovery::browse_once(*transport, {ios::discovery::MOBDEV2_SERVICE},
                                             ios::io::after(o.mobdev2_listen), o.lockdown.cancel);
  transport.reset();
  auto options = o.lockdown;
  // Unlike open_within, this sets no watchdog over a whole opening: wifi_limit caps each request,
  // and the caller's cancel stays in the options.
  options.request_timeout = std::min(options.request_timeout, o.wifi_limit);
  // Only addresses this run may reach (all of them, outside the tests' loopback laboratory).
  auto hosts = [](const ios::discovery::Announcement& answer) {
    std::vector<std::string> out;
    for (auto& h : wifi::hosts(answer))
      if (wifi::may_connect(h)) out.push_back(h);
    return out;
  };
  ios::discovery::mobdev2_lockdowns(answers, options, hosts, [&](ios::discovery::Mobdev2Lockdown found) {
    auto client = std::move(found.client);
    std::string udid = client->udid();
    // The ids are read afresh for each client because this callback extends the list itself: a
    // phone that answers at two addresses is added once.
    if (ids_of(list).count(udid)) return true;
    try {
      Record r = make_record("ios", udid, "wifi", value_text(client->all_values(), "DeviceName", "iPhone"),
                             client->product_version(), NOTE_FOUND_ON_WIFI);
      list.push_back(std::move(r));
    } catch (const std::exception&) {
      // A phone whose values cannot be read is left out.
    }
    return true;
  });
}

void wifi_stage_remotepairing(Records& list, const ListingOptions& o) {
  if (!o.remote_records || !o.bonjour) return;
  auto paired = wifi::records(o.remote_records);
  // Without a key no announcement can be matched to a phone, so the stage returns before spending
  // the listening time, 6 s by default.
  if (paired.irks.empty()) return;
  auto transport = o.bonjour();
  auto heard = wifi::browse(*transport, paired.irks, o.pairing_listen, std::nullopt, o.lockdown.cancel);
  auto ids = ids_of(list);
  // No connection is opened in this stage, so the name and version are fixed texts rather than
  // values read from the phone.
  for (const auto& [id, answer] : heard.found)
    if (!ids.count(id)) list.push_back(make_record("ios", id, "wifi", "iPhone", "17+", NOTE_FOUND_ON_WIFI));
}

Records ios_wifi_devices(const ListingOptions& o) {
  Records list;
  // Each body writes straight into the shared list, so records added before a stage failed are
  // kept. The Error handler comes first because only it can tell a cancellation, which must end
  // the whole listing, from a failure that is merely logged.
  auto stage = [&](const char* name, void (*body)(Records&, const ListingOptions&)) {
    try {
      body(list, o);
    } catch (const Error& e) {
      if (e.kind() == Kind::CancelledError) throw;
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

PairedMap remote_paired(const wifi::RecordReader& read,
                        const std::function<void(const std::string&)>& print) {
  try {
    PairedMap out;
    for (const auto& record : read()) {
      bool seen = false;
      for (auto& [id, usable] : out)
        if (id == record.identifier) {
          // For a repeated identifier the last record decides whether it is usable, while the
          // entry keeps its first position: A with a key, B, then A without one gives A unusable,
          // then B.
          usable = record.alt_irk.has_value();
          seen = true;
        }
      if (!seen) out.emplace_back(record.identifier, record.alt_irk.has_value());
    }
    return out;
  } catch (const std::exception& e) {
    print(std::string("Could not read Wi-Fi pair records: ") + e.what());
    return {};
  }
}

PairedMap remote_paired() {
  return remote_paired(wifi::stored_remote_pair_records,
                       [](const std::string& line) { platform::print_line(line); });
}

}  // namespace zelvor::discovery
