#pragma once
// The phones' iOS 17 Wi-Fi pair records that can recognise their Bonjour announcements, and the
// announcements themselves: who answered on the pairing service, and which addresses to try.
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ios/discovery/bonjour.h"
#include "ios/io/io.h"
#include "platform/adapters.h"

namespace zelvor::wifi {

using ios::discovery::Announcement;

// One stored RemotePairing record as the record store lists it.
struct RemotePairRecord {
  std::string identifier;
  std::filesystem::path path;
  std::optional<ios::io::Bytes> alt_irk;  // the phone's altIRK, when the record holds one
};
using RecordReader = std::function<std::vector<RemotePairRecord>()>;

// Record id -> altIRK, in the store's order (a later record of the same id replaces the value).
using Irks = std::vector<std::pair<std::string, ios::io::Bytes>>;

struct PairingRecords {
  Irks irks;                  // usable: their announcements can be matched
  std::set<std::string> old;  // stored before the altIRK was kept: cannot be matched
};

// The stored records, only those of `only` when given. A failure of the store goes on to the caller.
PairingRecords records(const RecordReader& read, const std::optional<std::string>& only = std::nullopt);
PairingRecords records(const std::optional<std::string>& only = std::nullopt);
// The record store of this program.
std::vector<RemotePairRecord> stored_remote_pair_records();

struct BrowseResult {
  std::vector<std::pair<std::string, Announcement>> found;  // record id -> the announcement kept for it
  int heard = 0;                                            // every announcement heard, matched or not
  const Announcement* find(const std::string& id) const;
};

// Listens `seconds` for RemotePairing announcements and keeps, per matched record, the first one (replaced
// only by one with addresses while the kept one has none). Stops early once the announcement kept for
// `stop_on` has an address. Failures of the listening go on to the caller.
BrowseResult browse(ios::discovery::Transport& transport, const Irks& irks, std::chrono::milliseconds seconds,
                    const std::optional<std::string>& stop_on = std::nullopt,
                    const ios::io::CancelPtr& cancel = nullptr);
BrowseResult browse(const Irks& irks, std::chrono::milliseconds seconds,
                    const std::optional<std::string>& stop_on = std::nullopt,
                    const ios::io::CancelPtr& cancel = nullptr);

// The address texts of one announcement in the order to try: IPv4 first, then IPv6; an IPv6 link-local
// address heard on an interface gets that interface's numeric index as its scope ("fe80::1%12").
std::vector<std::string> hosts(const Announcement& answer, const std::vector<platform::Adapter>& table,
                               const std::function<unsigned(const std::string&)>& interface_index);
std::vector<std::string> hosts(const Announcement& answer);

// Every address announced on the older Wi-Fi sync service within `seconds`, of every phone, each once.
std::vector<std::string> mobdev2_hosts(ios::discovery::Transport& transport,
                                       std::chrono::milliseconds seconds,
                                       const ios::io::CancelPtr& cancel = nullptr);
std::vector<std::string> mobdev2_hosts(std::chrono::milliseconds seconds,
                                       const ios::io::CancelPtr& cancel = nullptr);

}  // namespace zelvor::wifi
