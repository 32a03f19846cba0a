#include "ios/discovery/mobdev2.h"

#include <algorithm>
#include <filesystem>

#include "ios/discovery/discovery.h"
#include "platform/paths.h"

namespace zelvor::ios::discovery {

std::vector<std::string> stored_pair_record_ids(const lockdown::PairRecordStore& store) {
  std::vector<std::string> ids;
  for (const auto& folder : {store.own_folder, store.platform_folder}) {
    if (folder.empty()) continue;
    std::error_code ec;
    std::vector<std::string> here;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      if (entry.path().extension() != ".plist") continue;
      std::string id = platform::path_to_utf8(entry.path().stem());
      if (lockdown::is_valid_udid(id)) here.push_back(id);
    }
    std::sort(here.begin(), here.end());
    for (auto& id : here)
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  return ids;
}

namespace {

// Lockdown over Wi-Fi listens on its USB port; the sync service's announced port is not always that one
// (a different one has been reported), so it is only the fallback when nothing listens on 62078. That
// 62078 is the right port for every phone follows the public clients, which always dial it.
std::unique_ptr<lockdown::LockdownClient> open_lockdown(const std::string& address, const std::string& udid,
                                                        const lockdown::Options& options,
                                                        std::uint16_t announced) {
  try {
    return lockdown::create_using_mobdev2(address, udid, options, lockdown::LOCKDOWN_PORT);
  } catch (const Error& e) {
    if (e.kind() != Kind::ConnectionFailedError || announced == 0 || announced == lockdown::LOCKDOWN_PORT)
      throw;
  }
  return lockdown::create_using_mobdev2(address, udid, options, announced);
}

}  // namespace

void mobdev2_lockdowns(const std::vector<Announcement>& answers, const lockdown::Options& options,
                       const std::function<std::vector<std::string>(const Announcement&)>& hosts,
                       const std::function<bool(Mobdev2Lockdown)>& each) {
  auto ids = stored_pair_record_ids(options.store);
  for (const auto& answer : answers) {
    bool opened = false;
    for (const auto& udid : ids) {
      if (opened) break;
      std::optional<lockdown::PairRecord> record;
      try {
        record = options.store.find(udid);
      } catch (const Error&) {
        continue;
      }
      if (!record || !mobdev2_matches(answer, record->wifi_mac_address, record->host_id)) continue;
      for (const auto& address : hosts(answer)) {
        try {
          auto client = open_lockdown(address, udid, options, answer.port);
          opened = true;
          if (!each({address, std::move(client)})) return;
          break;
        } catch (const Error& e) {
          if (e.kind() == Kind::CancelledError) throw;
        }
      }
    }
  }
}

}  // namespace zelvor::ios::discovery
