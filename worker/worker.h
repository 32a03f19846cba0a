#pragma once
// The phone worker process: the public face of worker/.
// Inside the folder: inbox.h (commands from standard input), emit.h (`Events`, where event lines go),
// pump.h (the position pump, `hold` and `with_limit`, shared by every phone run), off_loop.h (blocking
// work on pool threads), runs.h (the phone runs that `main` dispatches to: `run_android` in android.cpp,
// `run_ios` in ios_run.cpp), android.h (adb and the Android run).
#include <string>
#include <vector>

namespace zelvor::worker {

// The worker's entry. `args` is the process's argument list with "--worker" removed: program path, then
// platform, device identifier and link kind. Runs on a fresh event loop until the run ends; returns the
// process exit code. Throws when it fails before reporting anything.
int main(const std::vector<std::string>& args);

}  // namespace zelvor::worker
