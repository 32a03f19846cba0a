#include "platform/error.h"
#include "worker/worker.h"

namespace zelvor::worker {

int main(const std::vector<std::string>&) { throw runtime_error("The phone worker is not built yet."); }

}  // namespace zelvor::worker
