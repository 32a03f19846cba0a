/*
 * Finds one phone by going from the cheapest source of addresses to the dearest and opening a
 * lockdown client at each new address. `find` reaches the outside through FindParts alone, which
 * default_find_parts ties to the real cache, Bonjour, scan and lockdown code. The steps share
 * `tried`, which stops a later step from repeating an address, and `errors`, which feeds the final
 * message. The first client that opens ends the search and its address goes into the cache.
 */
#include "wifi/old_search.h"

#include <set>

#include "platform/text.h"
#include "platform/error.h"
#include "wifi/address_cache.h"
#include "wifi/attempt.h"
#include "wifi/pairing.h"
#include "wifi/surroundings.h"

namespace zelvor::wifi {

namespace {

using ios::lockdown::LockdownClient;
using Client = std::unique_ptr<LockdownClient>;

std::string joined(const std::vector<std::string>& items, const std::string& separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? separator : "") + items[i];
  return out;
}

}  // namespace

// The suffix keeps this search's address apart from one stored under the bare identifier.
std::string _key(const std::string& udid) { return udid + ":sync"; }

FindParts default_find_parts(ios::lockdown::Options lockdown_options) {
  FindParts p;
  p.remembered = [](const std::string& key) { return remembered(key); };
  // No port is given, so `remember` takes PORT and stores the address alone.
  p.remember = [](const std::string& key, const std::string& host) { remember(key, host); };
  p.forget = [](const std::string& key) { forget(key); };
  p.mobdev2_hosts = [](std::chrono::milliseconds seconds, const ios::io::CancelPtr& cancel) {
    return mobdev2_hosts(seconds, cancel);
  };
  p.lan_addresses = [] { return lan_addresses(); };
  p.listen = surroundings().listen_time(p.listen);
  p.open_hosts = [](const std::vector<std::string>& addresses, std::uint16_t port,
                    const ios::io::CancelPtr& cancel) {
    return open_hosts(addresses, port, std::chrono::milliseconds(1500), cancel);
  };
  p.open = [lockdown_options](const std::string& host, const std::string& udid, ios::io::Deadline deadline,
                              const ios::io::CancelPtr& cancel) {
    if (!may_connect(host)) throw Error(Kind::ConnectionFailedError, "This run may not reach " + host + ".");
    // A copy for each opening: several worker threads may run this function at the same time, each
    // with its own cancel object and timeout.
    auto options = lockdown_options;
    options.cancel = cancel;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ios::io::Clock::now());
    // With 3 s left, a request timeout of 10 s becomes 3 s. A deadline already passed gives a
    // negative rest, which is raised to 1 ms.
    options.request_timeout = std::max(std::chrono::milliseconds(1), std::min(options.request_timeout, left));
    // The attempt cancels the opening at its deadline; no single request may wait longer either.
    return ios::lockdown::create_using_mobdev2(host, udid, options);
  };
  return p;
}

Client find(const std::string& udid, const Emit& emit, const FindParts& parts,
            const ios::io::CancelPtr& cancel) {
  std::set<std::string> tried;
  std::vector<std::string> errors;
  // `attempt` calls this on the calling thread before it starts its workers, so the set needs no
  // lock.
  auto take = [&](const std::string& host) { return tried.insert(host).second; };
  auto attempt_step = [&](const std::vector<std::string>& hosts, std::chrono::milliseconds limit) {
    AttemptSpec<Client> spec;
    spec.open = [&](const std::string& host, ios::io::Deadline deadline, const ios::io::CancelPtr& c) {
      return parts.open(host, udid, deadline, c);
    };
    // Runs on a worker thread, but under the mutex of `attempt`, which also joins its workers
    // before it returns. That is why `errors` needs no lock here and can be read freely between
    // steps.
    spec.failed = [&](const std::string& host, std::exception_ptr failure) {
      errors.push_back(cut_code_points(host + ": " + kind_name(failure), 80));
    };
    spec.close = [](Client& client) { client.reset(); };
    spec.limit = limit;
    spec.parallel = parts.parallel;
    return attempt<Client>(hosts, take, spec, cancel);
  };

  std::optional<Opened<Client>> result;
  // 1. The last known address.
  auto saved = parts.remembered(_key(udid));
  if (saved && !saved->empty()) {
    emit("status", "Trying the last known address...");
    result = attempt_step({*saved}, parts.saved_limit);
    // Reached only when the address was tried without success. A cancellation leaves `attempt` as
    // an exception, so it does not cost the remembered address.
    if (!result) parts.forget(_key(udid));
  }
  // 2. Bonjour: every address any phone announces for the sync service.
  std::vector<std::string> heard;
  if (!result) {
    emit("status", "Listening for the phone on Wi-Fi...");
    try {
      heard = parts.mobdev2_hosts(parts.listen, cancel);
    } catch (const std::exception& e) {
      // A cancellation ends the search; another Bonjour failure is only noted, and the network
      // scan still gets its turn.
      if (kind_of(e) == Kind::CancelledError) throw;
      errors.push_back(cut_code_points("Bonjour: " + kind_name(e), 80));
      heard.clear();
    }
    result = attempt_step(heard, parts.limit);
  }
  // 3. The PC's private networks, scanned for the lockdown port.
  std::vector<std::string> open_ips, subnets;
  if (!result) {
    emit("status", "Searching your network for the phone...");
    auto lan = parts.lan_addresses();
    subnets = lan.networks;
    open_ips = parts.open_hosts(lan.addresses, LOCKDOWN_PORT, cancel);
    // Addresses already tried above are skipped here, although the message below still counts them
    // among the devices with an open port.
    result = attempt_step(open_ips, parts.limit);
  }
  if (!result) {
    std::string where = subnets.empty() ? "no private network" : joined(subnets, ", ");
    std::string message = "Could not reach the phone. Bonjour heard " + std::to_string(heard.size()) +
                          " address(es); " + std::to_string(open_ips.size()) + " device(s) on " + where +
                          " had the phone service port open and none accepted this phone's pairing";
    // Four entries of at most 80 code points with three separators keep this part within 329.
    if (!errors.empty()) {
      std::vector<std::string> first(errors.begin(),
                                     errors.begin() + std::min<std::size_t>(4, errors.size()));
      message += " (" + joined(first, " | ") + ")";
    }
    throw runtime_error(message + ". Unlock the phone, keep the screen on, same Wi-Fi as this PC.");
  }
  // The real `remember` swallows its own failures, so an unwritable cache does not cost the client
  // just opened.
  parts.remember(_key(udid), result->host);
  // The handle is a member of `result` and a unique_ptr, so it has to be moved out explicitly.
  return std::move(result->handle);
}

}  // namespace zelvor::wifi
