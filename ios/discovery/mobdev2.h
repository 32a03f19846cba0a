#pragma once
// Phones on the Wi-Fi sync service that this PC is paired with, as open lockdown clients: each
// announcement is matched to the stored classic pair records (Wi-Fi MAC, or the authTag of the record's
// HostID), then the lockdown at the announced addresses is opened with that record.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ios/discovery/bonjour.h"
#include "ios/lockdown/lockdown.h"

namespace zelvor::ios::discovery {

struct Mobdev2Lockdown {
  std::string address;
  std::unique_ptr<lockdown::LockdownClient> client;
};

// The identifiers of the pair records in the store's own and platform folders (usbmuxd cannot list its
// records; on every system they also lie in the platform folder).
std::vector<std::string> stored_pair_record_ids(const lockdown::PairRecordStore& store);

// For each announcement, in order: the first paired phone it belongs to, opened at the first of
// `hosts(answer)` that answers, on lockdown's port 62078 (the announced port only when 62078 refuses);
// announcements of phones without a record, or whose lockdown does not open, give nothing. `each` receives
// every opened client (the caller closes it) and returns false to stop. Each opening is limited by
// `options.request_timeout` per request.
void mobdev2_lockdowns(const std::vector<Announcement>& answers, const lockdown::Options& options,
                       const std::function<std::vector<std::string>(const Announcement&)>& hosts,
                       const std::function<bool(Mobdev2Lockdown)>& each);

}  // namespace zelvor::ios::discovery
