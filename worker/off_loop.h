#pragma once
// Runs blocking work on a shared pool of worker threads while the event loop stays free.
#include <functional>

#include "worker/pump.h"

namespace zelvor::worker {

// Runs `work` on a pool thread and waits for it; its failure is rethrown here. When the wait is
// cancelled (a time limit), the wait is abandoned but `work` goes on to its own end on the pool thread.
// The event loop must outlive `work` (the worker's loop lives for the whole process).
Task<> run_off_loop(std::function<void()> work);

}  // namespace zelvor::worker
