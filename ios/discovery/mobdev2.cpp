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
          auto client = lockdown::create_using_mobdev2(address, udid, options,
                                                       answer.port ? answer.port : lockdown::LOCKDOWN_PORT);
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
