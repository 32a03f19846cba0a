#include "app/scan_action.h"

namespace zelvor {

nlohmann::ordered_json scan_devices(discovery::Scanner& scanner) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (auto& r : scanner.scan()) list.push_back(std::move(r));
  return list;
}

}  // namespace zelvor
