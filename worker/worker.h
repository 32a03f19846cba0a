#pragma once
// The phone worker process: the public face of worker/.
#include <string>
#include <vector>

namespace zelvor::worker {

// The worker's entry. `args` is the process's argument list with "--worker" removed: program path, then
// platform, device identifier and link kind. Runs on a fresh event loop until the run ends; returns the
// process exit code. Throws when it fails before reporting anything.
int main(const std::vector<std::string>& args);

}  // namespace zelvor::worker
