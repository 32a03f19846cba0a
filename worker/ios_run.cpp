#include "platform/error.h"
#include "worker/runs.h"

namespace zelvor::worker {

Task<> run_ios(std::string, std::string, Inbox&) {
  throw runtime_error("iPhone support is not built yet.");
  co_return;
}

}  // namespace zelvor::worker
