#include "worker/keep_awake.h"

#include <boost/asio.hpp>
#include <mutex>

#include "ios/rsd/power_assertion.h"
#include "platform/error.h"
#include "worker/off_loop.h"

namespace zelvor::worker {

namespace asio = boost::asio;
using Services = std::vector<std::shared_ptr<AssertionService>>;

namespace {

// True once the running task has been asked to stop: a failure seen then is that stop, whatever it says.
Task<bool> being_cancelled() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Closes each service within `limit`; failures and time-outs are ignored, a cancellation is not. (The
// callers keep `services` alive until this ends.)
Task<> close_all(const Services& services, std::chrono::milliseconds limit) {
  for (auto& s : services) {
    std::exception_ptr failure;
    try {
      Task<> closing = s->close();
      co_await with_limit(std::move(closing), limit);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && co_await being_cancelled()) std::rethrow_exception(failure);
  }
}

Task<> sleep_on_loop(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

// A connection to the assertion agent behind the tunnel; the blocking calls run on pool threads, which
// share the assertion with the loop.
class TunnelAssertionService : public AssertionService {
 public:
  explicit TunnelAssertionService(std::function<std::unique_ptr<ios::ByteStream>()> connect)
      : connect_(std::move(connect)), held_(std::make_shared<Held>()) {}

  Task<> create(std::string type, std::string name, double lasts) override {
    std::function<void()> work = [connect = connect_, held = held_, type, name, lasts] {
      auto assertion =
          std::make_unique<ios::PowerAssertion>(connect(), type, name, lasts, "", std::chrono::seconds(10));
      std::lock_guard lock(held->mutex);
      held->assertion = std::move(assertion);
    };
    co_await run_off_loop(std::move(work));
  }

  Task<> close() override {
    std::function<void()> work = [held = held_] {
      std::unique_ptr<ios::PowerAssertion> gone;
      std::lock_guard lock(held->mutex);
      gone = std::move(held->assertion);
    };
    co_await run_off_loop(std::move(work));
  }

 private:
  struct Held {
    std::mutex mutex;
    std::unique_ptr<ios::PowerAssertion> assertion;
  };
  std::function<std::unique_ptr<ios::ByteStream>()> connect_;
  std::shared_ptr<Held> held_;
};

}  // namespace

Task<> keep_phone_awake(AssertionServiceMaker make, Events& events, KeepAwakeTimes times) {
  auto sleep = times.sleep ? times.sleep : sleep_on_loop;
  Services held;
  bool warned = false;
  std::exception_ptr failure;
  try {
    for (;;) {
      Services fresh;
      // (An index loop: GCC 12 cannot keep a range-for over an array in a coroutine frame.)
      for (std::size_t i = 0; i < AWAKE.size(); ++i) {
        const std::string kind = AWAKE[i];
        std::shared_ptr<AssertionService> service = make();
        std::exception_ptr refused;
        try {
          // (No temporaries inside co_await: GCC 12 may destroy them twice.)
          const std::string name = AWAKE_NAME;
          Task<> request = service->create(kind, name, times.lasts);
          co_await with_limit(std::move(request), times.request);
        } catch (...) {
          refused = std::current_exception();
        }
        if (!refused) {
          fresh.push_back(service);
          continue;
        }
        if (co_await being_cancelled()) std::rethrow_exception(refused);
        events.print_plain("Keep awake refused: " + kind + " " + kind_name(refused));
        Services one{service};
        co_await close_all(one, times.close);
      }
      // The previous renewal's assertions are let go only once this renewal's are made.
      co_await close_all(held, times.close);
      held = std::move(fresh);
      if (held.empty() && !warned) {
        warned = true;
        events.emit("status", AWAKE_WARNING);
      }
      co_await sleep(times.renew);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  co_await asio::this_coro::reset_cancellation_state();
  try {
    co_await close_all(held, times.close);
  } catch (...) {
  }
  std::rethrow_exception(failure);
}

struct Awake::State {
  explicit State(asio::any_io_executor ex) : wake(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer wake;
  asio::cancellation_signal stop;
  bool done = false;  // touched on the loop thread only
};

Task<std::unique_ptr<Awake>> Awake::enter(AssertionServiceMaker make, bool wanted, Events& events,
                                          KeepAwakeTimes times) {
  std::unique_ptr<Awake> a(new Awake());
  if (!wanted) co_return a;
  auto ex = co_await asio::this_coro::executor;
  a->state_ = std::make_shared<State>(ex);
  asio::co_spawn(
      ex, keep_phone_awake(std::move(make), events, std::move(times)),
      asio::bind_cancellation_slot(a->state_->stop.slot(), [state = a->state_](std::exception_ptr) {
        state->done = true;
        state->wake.cancel();
      }));
  co_return a;
}

Task<> Awake::exit() {
  if (!state_) co_return;
  auto state = state_;
  if (!state->done) state->stop.emit(asio::cancellation_type::terminal);
  // Waited for even when the run itself is being cancelled.
  co_await asio::this_coro::reset_cancellation_state();
  while (!state->done) {
    boost::system::error_code ec;
    co_await state->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

Awake::~Awake() {
  if (state_ && !state_->done) state_->stop.emit(asio::cancellation_type::terminal);
}

AssertionServiceMaker tunnel_assertions(std::function<std::unique_ptr<ios::ByteStream>()> connect) {
  return [connect = std::move(connect)]() -> std::shared_ptr<AssertionService> {
    return std::make_shared<TunnelAssertionService>(connect);
  };
}

}  // namespace zelvor::worker
