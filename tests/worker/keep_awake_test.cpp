// The keep-awake schedule with a fake assertion agent and a test clock, on a real event loop.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <map>
#include <sstream>

#include "platform/error.h"
#include "tests/fakes/lib/captured_output.h"
#include "worker/keep_awake.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zelvor::worker::AssertionService;
using zelvor::worker::Awake;
using zelvor::worker::KeepAwakeTimes;
using zelvor::worker::Task;

namespace {

const std::string WIRELESS = "AMDPowerAssertionTypeWirelessSync", IDLE = "PreventUserIdleSystemSleep",
                  SYSTEM = "PreventSystemSleep";

struct World;

// One service of the fake agent: grants, refuses or never answers, by type.
class FakeService : public AssertionService {
 public:
  explicit FakeService(World& w) : w_(w) {}
  Task<> create(std::string type, std::string name, double lasts) override;
  Task<> close() override;

 private:
  World& w_;
  std::string type_;
};

struct World {
  asio::io_context loop;
  std::map<std::string, std::string> answer;  // type -> "grant" (default), "refuse", "hang"
  std::vector<std::string> ops;               // "create TYPE", "close TYPE"
  zelvor::fakes::CapturedOutput printed;      // plain lines, and "status ..." for status events
  std::vector<std::string>& out = printed.lines;
  std::vector<std::chrono::milliseconds> waits;
  int made = 0;
  int fail_making_after = -1;  // the maker fails once this many services were made
  asio::steady_timer gate{loop, asio::steady_timer::time_point::max()};
  std::vector<std::string> failures;  // of the script

  KeepAwakeTimes times() {
    KeepAwakeTimes t;
    t.request = 300ms;
    t.close = 300ms;
    // The test's clock: a renewal's wait ends only when the test moves the clock on.
    t.sleep = [this](std::chrono::milliseconds d) -> Task<> {
      waits.push_back(d);
      boost::system::error_code ec;
      co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec != asio::error::operation_aborted) co_return;
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(ec);
    };
    return t;
  }
  zelvor::worker::AssertionServiceMaker maker() {
    return [this]() -> std::shared_ptr<AssertionService> {
      if (fail_making_after >= 0 && made >= fail_making_after)
        throw zelvor::runtime_error("no more services");
      ++made;
      return std::make_shared<FakeService>(*this);
    };
  }
  // Moves the test clock past the current wait.
  void tick() { gate.cancel(); }

  // Runs the event loop until `done` holds (at most 10 s of real time). (Callers name the condition
  // first: GCC 12 may destroy a temporary inside a co_await expression twice.)
  Task<bool> until(const std::function<bool()>& done) {
    asio::steady_timer t(loop);
    for (int i = 0; i < 2000; ++i) {
      if (done()) co_return true;
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return false;
  }

  void run(std::function<Task<>()> script) {
    bool finished = false;
    asio::co_spawn(loop, script(), [&](std::exception_ptr e) {
      finished = true;
      if (e) failures.push_back(zelvor::message_of(e));
    });
    loop.run_for(60s);
    EXPECT_TRUE(finished);
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
  }

  std::size_t count_out(const std::string& line) const { return printed.count(line); }
};

Task<> FakeService::create(std::string type, std::string name, double lasts) {
  type_ = type;
  w_.ops.push_back("create " + type);
  EXPECT_EQ(name, "Zelvor");
  EXPECT_EQ(lasts, 300);
  const std::string a = w_.answer.count(type) ? w_.answer[type] : "grant";
  if (a == "refuse") throw zelvor::runtime_error("The phone refused the power assertion: no");
  if (a == "hang") {
    asio::steady_timer t(w_.loop);
    t.expires_after(60s);
    co_await t.async_wait(asio::use_awaitable);
  }
}

Task<> FakeService::close() {
  w_.ops.push_back("close " + type_);
  co_return;
}

std::vector<std::string> creates_and_closes(const std::vector<std::string>& kinds, const char* op) {
  std::vector<std::string> v;
  for (const auto& k : kinds) v.push_back(std::string(op) + " " + k);
  return v;
}

}  // namespace

// Waits on the loop until `cond` holds, failing the test after the bound.
#define WAIT_UNTIL(cond)                                \
  do {                                                  \
    std::function<bool()> cond_ = [&] { return cond; }; \
    bool met_ = co_await w.until(cond_);                \
    EXPECT_TRUE(met_) << #cond;                         \
  } while (0)

TEST(PhoneKeepAwake, GrantedAssertionsAreRenewedBeforeTheOldOnesAreLetGo) {
  World w;
  w.run([&]() -> Task<> {
    auto maker = w.maker();
    auto times = w.times();
    auto awake = co_await Awake::enter(maker, true, w.printed, times);
    WAIT_UNTIL(w.waits.size() == 1);
    EXPECT_EQ(w.ops, creates_and_closes({WIRELESS, IDLE, SYSTEM}, "create"));
    EXPECT_EQ(w.waits[0], 120s);
    w.tick();
    WAIT_UNTIL(w.waits.size() == 2);
    std::vector<std::string> want = creates_and_closes({WIRELESS, IDLE, SYSTEM}, "create");
    for (auto* op : {"create", "close"})
      for (const auto& k : {WIRELESS, IDLE, SYSTEM}) want.push_back(std::string(op) + " " + k);
    EXPECT_EQ(w.ops, want);
    co_await awake->exit();
    // Leaving closes the last renewal's services.
    for (const auto& k : {WIRELESS, IDLE, SYSTEM}) want.push_back("close " + k);
    EXPECT_EQ(w.ops, want);
  });
  EXPECT_TRUE(w.out.empty()) << ::testing::PrintToString(w.out);
}

TEST(PhoneKeepAwake, RefusalsArePrintedEveryRenewalAndTheWarningComesOnce) {
  struct Case {
    std::map<std::string, std::string> answer;
    std::size_t lines_per_renewal;
    bool warned;
  };
  for (const Case& c : {Case{{{WIRELESS, "refuse"}, {IDLE, "refuse"}, {SYSTEM, "refuse"}}, 3, true},
                        Case{{{SYSTEM, "refuse"}}, 1, false}}) {
    World w;
    w.answer = c.answer;
    w.run([&]() -> Task<> {
      auto maker = w.maker();
      auto times = w.times();
      auto awake = co_await Awake::enter(maker, true, w.printed, times);
      for (std::size_t r = 1; r <= 3; ++r) {
        WAIT_UNTIL(w.waits.size() == r);
        if (r < 3) w.tick();
      }
      co_await awake->exit();
    });
    for (const auto& [kind, a] : c.answer)
      EXPECT_EQ(w.count_out("Keep awake refused: " + kind + " RuntimeError"), 3u) << kind;
    EXPECT_EQ(w.count_out(std::string("status ") + zelvor::worker::AWAKE_WARNING), c.warned ? 1u : 0u);
    EXPECT_EQ(w.out.size(), 3 * c.lines_per_renewal + (c.warned ? 1 : 0));
    // A refused service is closed at once, right after its request.
    auto it = std::find(w.ops.begin(), w.ops.end(), "create " + SYSTEM);
    ASSERT_NE(it, w.ops.end());
    EXPECT_EQ(*(it + 1), "close " + SYSTEM);
  }
}

TEST(PhoneKeepAwake, AWarningOnlyOnceEvenWithGrantedRenewalsBetween) {
  World w;
  w.answer = {{WIRELESS, "refuse"}, {IDLE, "refuse"}, {SYSTEM, "refuse"}};
  w.run([&]() -> Task<> {
    auto maker = w.maker();
    auto times = w.times();
    auto awake = co_await Awake::enter(maker, true, w.printed, times);
    WAIT_UNTIL(w.waits.size() == 1);
    w.answer.clear();  // the phone grants again
    w.tick();
    WAIT_UNTIL(w.waits.size() == 2);
    w.answer = {{WIRELESS, "refuse"}, {IDLE, "refuse"}, {SYSTEM, "refuse"}};
    w.tick();
    WAIT_UNTIL(w.waits.size() == 3);
    co_await awake->exit();
  });
  EXPECT_EQ(w.count_out(std::string("status ") + zelvor::worker::AWAKE_WARNING), 1u);
}

TEST(PhoneKeepAwake, ARequestThatHangsTimesOutAndTheNextTypeIsAsked) {
  World w;
  w.answer = {{IDLE, "hang"}};
  w.run([&]() -> Task<> {
    auto maker = w.maker();
    auto times = w.times();
    auto awake = co_await Awake::enter(maker, true, w.printed, times);
    WAIT_UNTIL(w.waits.size() == 1);
    co_await awake->exit();
  });
  EXPECT_EQ(w.out, (std::vector<std::string>{"Keep awake refused: " + IDLE + " TimeoutError"}));
  std::vector<std::string> want = {"create " + WIRELESS, "create " + IDLE,    "close " + IDLE,
                                   "create " + SYSTEM,   "close " + WIRELESS, "close " + SYSTEM};
  EXPECT_EQ(w.ops, want);
}

TEST(PhoneKeepAwake, LeavingDuringARequestOrAWaitPrintsNothingAndClosesTheLastRenewal) {
  for (bool during_request : {false, true}) {
    World w;
    w.run([&]() -> Task<> {
      KeepAwakeTimes t = w.times();
      t.request = 30s;  // the hanging request is cut by the exit, not by its limit
      auto maker = w.maker();
      auto awake = co_await Awake::enter(maker, true, w.printed, t);
      WAIT_UNTIL(w.waits.size() == 1);
      if (during_request) {
        w.answer = {{IDLE, "hang"}};
        w.tick();
        WAIT_UNTIL(w.ops.size() == 5);  // inside the second IDLE request
      }
      co_await awake->exit();
    });
    EXPECT_TRUE(w.out.empty()) << during_request << ::testing::PrintToString(w.out);
    // The first renewal's three services are closed on the way out.
    for (const auto& k : {WIRELESS, IDLE, SYSTEM})
      EXPECT_EQ(std::count(w.ops.begin(), w.ops.end(), "close " + k), 1) << k;
  }
}

TEST(PhoneKeepAwake, NotWantedStartsNothingAndAMakerFailureEndsTheTaskQuietly) {
  World w;
  w.run([&]() -> Task<> {
    auto maker = w.maker();
    auto times = w.times();
    auto off = co_await Awake::enter(maker, false, w.printed, times);
    co_await off->exit();
    EXPECT_EQ(w.made, 0);
    // The maker fails on the second service: the first one (granted) goes with the ended task.
    w.fail_making_after = 1;
    auto awake = co_await Awake::enter(maker, true, w.printed, times);
    WAIT_UNTIL(w.ops.size() == 1);
    asio::steady_timer settle(w.loop);
    settle.expires_after(50ms);
    co_await settle.async_wait(asio::use_awaitable);
    co_await awake->exit();
  });
  EXPECT_EQ(w.ops, (std::vector<std::string>{"create " + WIRELESS}));
  EXPECT_TRUE(w.waits.empty());
  EXPECT_TRUE(w.out.empty());
}
