#pragma once
// Time limits for phone exchanges that the iPhone library runs synchronously.
#include <chrono>
#include <functional>

#include "ios/io/io.h"

namespace zelvor::discovery {

// Runs `body` on this thread. When it has not ended within `limit`, `cancel` is fired, which wakes every
// blocked call of the streams that share it, and the failure becomes a TimeoutError: the streams are
// unusable from then on, so even a body that ended just then counts as timed out.
void run_within(std::chrono::milliseconds limit, const ios::io::CancelPtr& cancel,
                const std::function<void()>& body);

}  // namespace zelvor::discovery
