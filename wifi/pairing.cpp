/*
 * Turns stored pairings and Bonjour announcements into addresses at which a phone can be tried.
 * `records` splits the pairings by whether they hold a key for recognising announcements, `browse`
 * matches what it hears against those keys, and `hosts` writes an announcement's addresses in
 * connectable form. mobdev2_hosts skips the matching and returns the addresses of whatever
 * answers, so its caller has to find out which one is the right phone. Several functions come in
 * two forms, one taking its transport, table or reader as an argument and one supplying the real
 * one.
 */
#include "wifi/pairing.h"

#include <map>

#include "ios/discovery/discovery.h"
#include "ios/rpair/remote_record.h"
#include "wifi/surroundings.h"

namespace zelvor::wifi {

// Records A with key k1, B without a key and A with key k2 give irks {A: k2} and old {B}: a later
// key replaces the earlier one but keeps its place. With `only` set, other identifiers are passed
// over.
PairingRecords records(const RecordReader& read, const std::optional<std::string>& only) {
  PairingRecords out;
  for (const auto& r : read()) {
    if (only && r.identifier != *only) continue;
    if (r.alt_irk) {
      auto it = std::find_if(out.irks.begin(), out.irks.end(),
                             [&](const auto& e) { return e.first == r.identifier; });
      if (it != out.irks.end())
        it->second = *r.alt_irk;
      else
        out.irks.emplace_back(r.identifier, *r.alt_irk);
    } else {
      out.old.insert(r.identifier);
    }
  }
  return out;
}

PairingRecords records(const std::optional<std::string>& only) {
  return records(stored_remote_pair_records, only);
}

// The pointer leads into `found`, so it is good only until that list changes.
const Announcement* BrowseResult::find(const std::string& id) const {
  for (const auto& [key, answer] : found)
    if (key == id) return &answer;
  return nullptr;
}

// The callback's result steers the listening: true goes on, false ends it before `seconds` have
// passed.
BrowseResult browse(ios::discovery::Transport& transport, const Irks& irks, std::chrono::milliseconds seconds,
                    const std::optional<std::string>& stop_on, const ios::io::CancelPtr& cancel) {
  BrowseResult result;
  // Each instance is reported again when it changes; only the first report of an instance counts as
  // an announcement heard, later ones may bring the addresses it lacked.
  std::set<std::string> instances;
  ios::discovery::browse(
      transport, {ios::discovery::REMOTEPAIRING_SERVICE}, ios::io::after(seconds),
      [&](const Announcement& answer) {
        if (instances.insert(answer.instance).second) ++result.heard;
        auto id = ios::discovery::match_remote_pair_record(answer, irks);
        // An announcement that matches no key has been counted in `heard` but is not kept.
        if (!id) return true;
        bool stored = false;
        for (auto& [key, kept] : result.found) {
          if (key != *id) continue;
          stored = true;
          if (kept.addresses.empty() && !answer.addresses.empty()) kept = answer;
        }
        if (!stored) result.found.emplace_back(*id, answer);
        if (stop_on) {
          const Announcement* mine = result.find(*stop_on);
          // Recognising the wanted phone is not enough to stop: without an address the caller
          // could not connect to it.
          if (mine && !mine->addresses.empty()) return false;
        }
        return true;
      },
      cancel);
  return result;
}

BrowseResult browse(const Irks& irks, std::chrono::milliseconds seconds,
                    const std::optional<std::string>& stop_on, const ios::io::CancelPtr& cancel) {
  auto transport = surroundings().bonjour();
  return browse(*transport, irks, seconds, stop_on, cancel);
}

// Puts IPv4 addresses before IPv6 ones, each group in the order announced. Duplicates are left in;
// mobdev2_hosts drops them itself.
std::vector<std::string> hosts(const Announcement& answer, const std::vector<platform::Adapter>& table,
                               const std::function<unsigned(const std::string&)>& interface_index) {
  std::map<std::string, unsigned> scopes;
  for (const auto& a : table) {
    // Index 0 stands for no index; leaving such an adapter out lets interface_index be asked
    // instead.
    if (!a.index) continue;
    // Entered under both names, so an announcement's interface is found by either.
    scopes[a.name] = a.index;
    scopes[a.nice_name] = a.index;
  }
  std::vector<std::string> v4, v6;
  for (const auto& address : answer.addresses) {
    // A colon occurs in IPv6 texts only.
    if (address.ip.find(':') == std::string::npos) {
      v4.push_back(address.ip);
      continue;
    }
    // Just this copy of the first five characters is lower-cased for the comparison; the address
    // itself is passed on as written.
    std::string head = address.ip.substr(0, 5);
    for (char& c : head)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A link-local address exists on every interface, so a connection needs the scope too: fe80::1
    // on an adapter with index 12 becomes fe80::1%12.
    if (head == "fe80:" && !address.iface.empty()) {
      unsigned scope = 0;
      if (auto it = scopes.find(address.iface); it != scopes.end()) {
        scope = it->second;
      } else {
        try {
          scope = interface_index ? interface_index(address.iface) : 0;
        } catch (...) {
          // A failed lookup costs only the number: the address is then given by full_ip() instead.
          scope = 0;
        }
      }
      v6.push_back(scope ? address.ip + "%" + std::to_string(scope) : address.full_ip());
      continue;
    }
    v6.push_back(address.ip);
  }
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

std::vector<std::string> hosts(const Announcement& answer) {
  const auto& s = surroundings();
  std::vector<platform::Adapter> table;
  try {
    table = s.adapters();
  } catch (...) {
    // Without the table the system's own name lookup still gives scopes.
  }
  return hosts(answer, table, s.interface_index);
}

// One device may answer with an address that another answer also holds; the first occurrence keeps
// its place.
std::vector<std::string> mobdev2_hosts(ios::discovery::Transport& transport,
                                       std::chrono::milliseconds seconds, const ios::io::CancelPtr& cancel) {
  std::vector<std::string> out;
  for (const auto& answer : ios::discovery::browse_once(transport, {ios::discovery::MOBDEV2_SERVICE},
                                                        ios::io::after(seconds), cancel))
    for (const auto& host : hosts(answer))
      if (std::find(out.begin(), out.end(), host) == out.end()) out.push_back(host);
  return out;
}

std::vector<std::string> mobdev2_hosts(std::chrono::milliseconds seconds, const ios::io::CancelPtr& cancel) {
  auto transport = surroundings().bonjour();
  return mobdev2_hosts(*transport, seconds, cancel);
}

// alt_irk is set whenever the key is present, even with an empty value, and that is what makes
// `records` file the entry under irks instead of old.
std::vector<RemotePairRecord> stored_remote_pair_records() {
  std::vector<RemotePairRecord> out;
  for (const auto& entry : ios::rpair::iter_remote_pair_records_by_identifier()) {
    RemotePairRecord r{entry.identifier, entry.path, std::nullopt};
    // Whatever is stored under the key counts; a value that is no data can never match.
    if (entry.contents.has(ios::rpair::PEER_ALT_IRK_KEY))
      r.alt_irk = entry.contents.get_data(ios::rpair::PEER_ALT_IRK_KEY).value_or(ios::io::Bytes{});
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace zelvor::wifi
