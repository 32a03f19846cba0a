#pragma once
// The Wi-Fi search for an iPhone on iOS 17.4 and later: the address that worked last time, the phone's own
// pairing announcement and every address on the Wi-Fi sync service, then the PC's private networks
// scanned for the pairing port; a few openings at a time, the first tunnel that opens wins. Blocking, with
// status events as it goes; the worker runs it off its event loop.
//
// The search is written over the opened thing `T` (the tunnel with discovery done, in the real program),
// so that its order, de-duplication and clean-up are tested with fake openings.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/text.h"
#include "ios/discovery/bonjour.h"
#include "ios/rpair/remote_record.h"
#include "platform/error.h"
#include "wifi/wifi.h"

namespace zelvor::worker {

template <class T>
struct TunnelSearchParts {
  std::function<wifi::PairingRecords(const std::string& udid)> records;
  std::function<std::optional<std::string>(const std::string& key)> remembered;
  // The port remembered with that address (wifi::PORT when this part is empty).
  std::function<std::uint16_t(const std::string& key, const std::string& host)> remembered_port;
  std::function<void(const std::string& key, const std::string& host, std::uint16_t port)> remember;
  std::function<void(const std::string& key)> forget;
  // The two listenings; failures go to the search's entries.
  std::function<wifi::BrowseResult(const wifi::Irks&, std::chrono::milliseconds, const std::string& stop_on)>
      browse;
  std::function<std::vector<std::string>(std::chrono::milliseconds)> mobdev2_hosts;
  std::function<std::vector<std::string>(const ios::discovery::Announcement&)> hosts;
  std::function<wifi::LanAddresses()> lan_addresses;
  std::function<std::vector<std::string>(const std::vector<std::string>&)> open_hosts;  // on wifi::PORT
  // Makes the handle for one address: the phone's stored record. A failure here ends the whole search.
  std::function<ios::rpair::RemotePairRecord(const std::string& udid)> record;
  // Opens the tunnel to the phone `udid` at host:port with its record before the deadline; releases what it
  // made on failure.
  std::function<std::unique_ptr<T>(const std::string& udid, const std::string& host, std::uint16_t port,
                                   const ios::rpair::RemotePairRecord& record, ios::io::Deadline deadline,
                                   const ios::io::CancelPtr& cancel)>
      open;
  std::chrono::milliseconds saved_limit{5000};  // the remembered address
  std::chrono::milliseconds limit{8000};        // every other address
  std::chrono::milliseconds listen{6000};       // each Bonjour listening
  std::chrono::milliseconds close_limit{3000};  // closing a failed or surplus tunnel
  std::size_t parallel = 6;
};

// The entries of the failure sentence.
std::string opening_entry(const std::string& host, std::exception_ptr failure);    // cut to 150
std::string listening_entry(const std::string& what, std::exception_ptr failure);  // cut to 120
std::string no_pairing_sentence(bool old_record);
std::string unreachable_sentence(int heard, std::size_t open, const std::vector<std::string>& subnets,
                                 const std::vector<std::string>& errors);
// Destroys `closing` on a thread of its own and waits at most `limit` for it (a close that hangs is left
// to finish by itself). Never throws.
void close_within(std::function<void()> closing, std::chrono::milliseconds limit);

template <class T>
std::unique_ptr<T> search_wifi_tunnel(const std::string& udid, const wifi::Emit& emit,
                                      const TunnelSearchParts<T>& parts,
                                      const ios::io::CancelPtr& cancel = nullptr) {
  // 1. A record that can recognise the phone's announcements, or nothing happens at all.
  auto paired = parts.records(udid);
  if (paired.irks.empty()) throw runtime_error(no_pairing_sentence(!paired.old.empty()));

  std::set<std::pair<std::string, std::uint16_t>> tried;
  std::vector<std::string> errors;
  std::mutex errors_lock;
  auto note = [&](std::string entry) {
    std::lock_guard lock(errors_lock);
    errors.push_back(std::move(entry));
  };
  auto attempt = [&](const std::vector<std::string>& hosts, std::uint16_t port,
                     std::chrono::milliseconds limit) {
    wifi::AttemptSpec<std::unique_ptr<T>> spec;
    spec.open = [&, port](const std::string& host, ios::io::Deadline deadline, const ios::io::CancelPtr& c) {
      ios::rpair::RemotePairRecord record;
      try {
        record = parts.record(udid);
      } catch (...) {
        throw wifi::SearchAbort{std::current_exception()};
      }
      return parts.open(udid, host, port, record, deadline, c);
    };
    spec.failed = [&](const std::string& host, std::exception_ptr failure) {
      note(opening_entry(host, failure));
    };
    spec.close = [&](std::unique_ptr<T>& tunnel) {
      auto shared = std::make_shared<std::unique_ptr<T>>(std::move(tunnel));
      close_within([shared] { shared->reset(); }, parts.close_limit);
    };
    spec.limit = limit;
    spec.parallel = parts.parallel;
    auto take = [&tried, port](const std::string& host) { return tried.insert({host, port}).second; };
    return wifi::attempt<std::unique_ptr<T>>(hosts, take, spec, cancel);
  };

  std::optional<wifi::Opened<std::unique_ptr<T>>> result;
  std::uint16_t result_port = wifi::PORT;
  auto attempt_on = [&](const std::vector<std::string>& hosts, std::uint16_t port,
                        std::chrono::milliseconds limit) {
    result = attempt(hosts, port, limit);
    if (result) result_port = port;
  };
  // 2. The remembered address, on the port it was reached on (the pairing port unless the phone
  // announced another one then).
  auto saved = parts.remembered(udid);
  if (saved && !saved->empty()) {
    emit("status", "Trying the last known address...");
    attempt_on({*saved}, parts.remembered_port ? parts.remembered_port(udid, *saved) : wifi::PORT,
               parts.saved_limit);
    if (!result) parts.forget(udid);
  }
  // 3. Bonjour: both listenings side by side, to their end, before any address is tried.
  int heard = 0;
  if (!result) {
    emit("status", "Listening for the phone on Wi-Fi...");
    wifi::BrowseResult found;
    std::vector<std::string> sync_hosts;
    std::exception_ptr pairing_failure, sync_failure;
    std::thread sync([&] {
      try {
        sync_hosts = parts.mobdev2_hosts(parts.listen);
      } catch (...) {
        sync_failure = std::current_exception();
      }
    });
    try {
      found = parts.browse(paired.irks, parts.listen, udid);
    } catch (...) {
      pairing_failure = std::current_exception();
    }
    sync.join();
    for (auto [failure, what] :
         {std::pair{pairing_failure, "Bonjour"}, std::pair{sync_failure, "Bonjour (sync)"}}) {
      if (!failure) continue;
      if (kind_of(failure) == Kind::CancelledError) std::rethrow_exception(failure);
      note(listening_entry(what, failure));
    }
    if (pairing_failure) found = {};
    if (sync_failure) sync_hosts.clear();
    heard = found.heard;
    if (const auto* answer = found.find(udid)) attempt_on(parts.hosts(*answer), answer->port, parts.limit);
    if (!result && !sync_hosts.empty()) attempt_on(sync_hosts, wifi::PORT, parts.limit);
  }
  // 4. The PC's private networks, scanned for the pairing port.
  std::vector<std::string> open_ips, subnets;
  if (!result) {
    emit("status", "Searching your network for the phone...");
    auto lan = parts.lan_addresses();
    subnets = lan.networks;
    open_ips = parts.open_hosts(lan.addresses);
    attempt_on(open_ips, wifi::PORT, parts.limit);
  }
  if (!result) throw runtime_error(unreachable_sentence(heard, open_ips.size(), subnets, errors));
  parts.remember(udid, result->host, result_port);
  return std::move(result->handle);
}

}  // namespace zelvor::worker
