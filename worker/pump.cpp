#include "worker/pump.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <algorithm>
#include <charconv>

#include "platform/error.h"

namespace zelvor::worker {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

std::string fixed(double v, int decimals) {
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string moved_text(double lat, double lon) { return fixed(lat, 6) + ", " + fixed(lon, 6); }

Task<> with_limit(Task<> op, std::chrono::milliseconds limit) {
  // A parallel group that ends with the first completion, success or failure (the awaitable `||`
  // waits for the first success, so a failing operation would sit out the whole limit).
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  timer.expires_after(limit);
  auto [order, failure, timer_ec] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_ec;
  if (order[0] == 1) throw timeout_error();
  if (failure) std::rethrow_exception(failure);
}

namespace {

// A clear under `limit`, or on its own when the limit is zero.
Task<> clear_within(const ClearOp& clear, std::chrono::milliseconds limit) {
  if (limit == std::chrono::milliseconds::zero())
    co_await clear();
  else
    co_await with_limit(clear(), limit);
}

// Wakes the pump's wait between passes when the inbox gets input. Touched on the loop thread only: the
// inbox's waker posts to the loop.
struct Wake {
  explicit Wake(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool signalled = false;
};

}  // namespace

Task<> pump(Inbox& inbox, Events& events, SendOp send, std::optional<double> keepalive, ClearOp clear,
            PumpLimits limits) {
  events.emit("ready");
  std::optional<Position> last;
  Clock::time_point sent_at{};
  auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<Wake>(ex);
  inbox.set_waker([wake, ex] {
    asio::post(ex, [wake] {
      wake->signalled = true;
      wake->timer.cancel();
    });
  });
  struct Unhook {
    Inbox& inbox;
    ~Unhook() { inbox.set_waker({}); }
  } unhook{inbox};
  const bool repeats = keepalive && *keepalive != 0;
  const auto repeat_after =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(repeats ? *keepalive : 0.0));
  while (!inbox.stopped()) {
    if (clear && inbox.clear_requested()) {
      inbox.reset_clear_requested();
      last.reset();
      co_await clear_within(clear, limits.clear);
    }
    std::optional<Position> position = inbox.take();
    if (!position && repeats && last && Clock::now() - sent_at >= repeat_after) position = last;
    if (position) {
      co_await with_limit(send(position->first, position->second), limits.send);
      if (position != last) events.emit("moved", moved_text(position->first, position->second));
      last = position;
      sent_at = Clock::now();
    }
    // Until new input, the keep-alive's moment or the pass's length, whichever comes first. Input that
    // came during this pass has already signalled: then the next pass starts at once.
    if (!wake->signalled) {
      Clock::duration wait = limits.pass;
      if (repeats && last)
        wait = std::clamp(sent_at + repeat_after - Clock::now(), Clock::duration::zero(), wait);
      wake->timer.expires_after(wait);
      boost::system::error_code ec;
      co_await wake->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // Our own wake-up cancels the timer too; any other cancellation is the pump's.
      if (ec == asio::error::operation_aborted && !wake->signalled)
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    wake->signalled = false;
  }
}

Task<> hold(Inbox& inbox, Events& events, SendOp send, ClearOp clear, std::optional<double> keepalive,
            bool keeps_by_itself, PumpLimits limits) {
  std::exception_ptr failure;
  try {
    co_await pump(inbox, events, send, keepalive, clear, limits);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (!keeps_by_itself) {
      // Best effort, also when the pump was cancelled: the clear must still get its chance to run.
      co_await asio::this_coro::reset_cancellation_state();
      try {
        co_await with_limit(clear(), limits.failed_clear);
      } catch (...) {
      }
    }
    std::rethrow_exception(failure);
  }
  if (inbox.stop_requested() || !keeps_by_itself) co_await clear_within(clear, limits.clear);
}

}  // namespace zelvor::worker
