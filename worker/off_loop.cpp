#include "worker/off_loop.h"

#include <boost/asio.hpp>
#include <memory>

namespace zelvor::worker {

namespace asio = boost::asio;

namespace {

asio::thread_pool& pool() {
  // Never destroyed: an abandoned call may still be running when the process ends. Sized for the busiest
  // moment: six tunnel openings of the Wi-Fi search at once, besides positions and the keep-awake.
  static auto* p = new asio::thread_pool(10);
  return *p;
}

struct Pending {
  explicit Pending(asio::any_io_executor ex) : wake(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer wake;
  bool done = false;  // touched on the loop thread only
  std::exception_ptr failure;
};

}  // namespace

Task<> run_off_loop(std::function<void()> work) {
  auto pending = std::make_shared<Pending>(co_await asio::this_coro::executor);
  asio::post(pool(), [pending, work = std::move(work)]() mutable {
    std::exception_ptr failure;
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    work = nullptr;  // what it holds goes before the loop hears of its end
    // The completion takes this thread's hold on `pending` (and with it on the loop's timer): once it is
    // posted, the loop may run it and be destroyed at any moment.
    auto ex = pending->wake.get_executor();
    asio::post(ex, [pending = std::move(pending), failure] {
      pending->done = true;
      pending->failure = failure;
      pending->wake.cancel();
    });
  });
  boost::system::error_code ec;
  co_await pending->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!pending->done) throw boost::system::system_error(asio::error::operation_aborted);
  if (pending->failure) std::rethrow_exception(pending->failure);
}

}  // namespace zelvor::worker
