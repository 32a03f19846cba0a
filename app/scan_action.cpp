#include "app/scan_action.h"

namespace zelvor {

void plug_scan(ActionServices& services, discovery::Scanner& scanner) {
  services.scan = [&scanner] {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (auto& r : scanner.scan()) list.push_back(std::move(r));
    return list;
  };
}

}  // namespace zelvor
