#pragma once
// The position pump (inbox -> phone, with keepalive re-send and clear) and `hold`, which restores the
// real location when the pump ends unless the phone keeps a simulated position by itself. Used by every
// phone run.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>

#include "worker/emit.h"
#include "worker/inbox.h"

namespace zelvor::worker {

template <class T = void>
using Task = boost::asio::awaitable<T>;

// Makes the phone report a position (latitude, longitude in degrees).
using SendOp = std::function<Task<>(double lat, double lon)>;
// Gives the phone its real location back.
using ClearOp = std::function<Task<>()>;

// Time limits of the pump and hold; tests shorten them.
struct PumpLimits {
  std::chrono::milliseconds send{10000};  // each send
  // Each clear run by the pump or after a normal end; zero: none (a clear whose own steps carry limits).
  std::chrono::milliseconds clear{10000};
  std::chrono::milliseconds failed_clear{5000};  // the best-effort clear after a failure
  std::chrono::milliseconds pass{100};           // the longest pause between two passes without input
};

// Runs `op` on the current executor; when `limit` passes first, `op` is cancelled (at its next wait) and
// the call fails with TimeoutError and an empty text.
Task<> with_limit(Task<> op, std::chrono::milliseconds limit);

// Emits "ready" to `events`, then until the inbox is stopped: runs a requested clear, sends the newest
// position (or the last one again after `keepalive` seconds without a new one; none or 0 turns that off),
// emits "moved" for a position that differs from the last one sent. Between two passes it waits for
// input, at most `limits.pass`. Fails with the first failure of send or clear or of their time limits.
Task<> pump(Inbox& inbox, Events& events, SendOp send, std::optional<double> keepalive = std::nullopt,
            ClearOp clear = {}, PumpLimits limits = {});

// Runs the pump and restores the real location at the right moment: after a stop always; after the end
// of input and after a failure only when the phone does not keep the simulated position by itself.
Task<> hold(Inbox& inbox, Events& events, SendOp send, ClearOp clear, std::optional<double> keepalive,
            bool keeps_by_itself = false, PumpLimits limits = {});

// Formats a position the way "moved" reports it: six decimals each, joined by ", ".
std::string moved_text(double lat, double lon);

}  // namespace zelvor::worker
