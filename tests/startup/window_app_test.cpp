// The window application's start, wait and stop sequence, with stand-in pieces that record what happens.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/window_app.h"

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// What the pieces did, in order; shared with detached threads, so it lives in a shared_ptr.
struct Record {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> events;
  void add(const std::string& e) {
    std::lock_guard lock(m);
    events.push_back(e);
    cv.notify_all();
  }
  std::vector<std::string> copy() {
    std::lock_guard lock(m);
    return events;
  }
  bool has(const std::string& e) {
    std::lock_guard lock(m);
    return std::find(events.begin(), events.end(), e) != events.end();
  }
  bool wait_for_event(const std::string& e) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 20s, [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
  }
};

class FakeServer : public zelvor::Server {
 public:
  explicit FakeServer(std::shared_ptr<Record> r) : r_(std::move(r)) {}
  int port() const override { return 43210; }
  void serve_forever() override {
    r_->add("serve");
    {
      std::unique_lock lock(m_);
      cv_.wait(lock, [&] { return stop_; });
    }
    r_->add("served");
  }
  void shutdown() override {
    std::lock_guard lock(m_);
    stop_ = true;
    cv_.notify_all();
  }
  void close() override { r_->add("close"); }

 private:
  std::shared_ptr<Record> r_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
};

const char* const LOOPS[] = {"fetch_adb", "run_forever", "supervise", "auto_setup", "trust"};

// A background loop that runs until it is asked to stop, as the program's loops do.
zelvor::BackgroundThread waiting_loop(std::shared_ptr<Record> r, std::string name) {
  return {name, [r, name](const zelvor::platform::StopSignal& stop) {
            // Runs on the thread that asks for the stop, at once (or here when it was asked already).
            zelvor::platform::StopSignal::Wake asked(stop, [r, name] { r->add("asked " + name); });
            r->add("thread " + name);
            r->add((stop.wait_for(60s) ? "stopped " : "timed out ") + name);
          }};
}

// The pieces as replaceable functions, so that each test changes only what it is about.
struct Steps : zelvor::WindowParts {
  std::function<void()> lock_start_;
  std::function<void(bool)> start_log_;
  std::function<std::optional<std::string>()> running_elsewhere_;
  std::function<void(const std::string&)> open_window_;
  std::function<zelvor::Server*()> make_server_;
  std::function<void(int, const std::string&)> write_running_;
  std::vector<zelvor::BackgroundThread> background_;
  std::function<std::string()> reset_all_;
  std::function<void()> remove_running_;
  std::function<void(const std::string&)> say_;
  std::function<bool()> interrupted_;

  std::unique_ptr<zelvor::platform::StartLock> lock_start() override {
    lock_start_();
    return nullptr;
  }
  void start_log(bool beside_another) override { start_log_(beside_another); }
  std::optional<std::string> running_elsewhere() override { return running_elsewhere_(); }
  void open_window(const std::string& url) override { open_window_(url); }
  zelvor::Server* make_server() override { return make_server_(); }
  void write_running(int port, const std::string& token) override { write_running_(port, token); }
  std::vector<zelvor::BackgroundThread> background() override { return background_; }
  std::string reset_all() override { return reset_all_(); }
  void remove_running() override { remove_running_(); }
  void say(const std::string& line) override { say_(line); }
  bool interrupted() override { return interrupted_(); }
  std::chrono::milliseconds wait_step() override { return 20ms; }
};

struct Fixture {
  std::shared_ptr<Record> rec = std::make_shared<Record>();
  // Servers outlive the detached threads that serve them.
  std::shared_ptr<FakeServer> srv = std::make_shared<FakeServer>(rec);
  std::atomic<bool> interrupt{false};

  Steps steps() {
    auto r = rec;
    auto s = srv;
    Steps st;
    st.lock_start_ = [r] { r->add("lock_start"); };
    st.start_log_ = [r](bool beside_another) { r->add(beside_another ? "start_log beside" : "start_log"); };
    st.running_elsewhere_ = [r]() -> std::optional<std::string> {
      r->add("running_elsewhere");
      return std::nullopt;
    };
    st.open_window_ = [r](const std::string& url) { r->add("open " + url); };
    st.make_server_ = [r, s]() -> zelvor::Server* {
      r->add("make_server");
      return s.get();
    };
    st.write_running_ = [r](int port, const std::string& token) {
      r->add("write_running " + std::to_string(port) + " " + token);
    };
    for (const char* name : LOOPS) st.background_.push_back(waiting_loop(r, name));
    st.reset_all_ = [r] {
      r->add("reset_all");
      return std::string("Real location restored. Check Maps.");
    };
    st.remove_running_ = [r] { r->add("remove_running"); };
    st.say_ = [r](const std::string& line) { r->add("say " + line); };
    st.interrupted_ = [this] { return interrupt.load(); };
    return st;
  }

  // Shuts the server down, as the quit action or the idle quit would, once it serves.
  std::thread quit_when_serving() {
    return std::thread([r = rec, s = srv] {
      if (r->wait_for_event("serve")) s->shutdown();
    });
  }
};

std::string url(const zelvor::ProcessSettings& s) { return "http://127.0.0.1:43210/?k=" + s.token; }

zelvor::ProcessSettings set_up_process(std::vector<std::string> args) {
  args.insert(args.begin(), "zelvor");
  return zelvor::process_setup(args, {.compiled = false, .here = "/nonexistent-here"});
}

// The main thread's events: without those of the background threads and the server thread, whose order
// among the others is not fixed.
std::vector<std::string> main_events(const std::vector<std::string>& all) {
  std::vector<std::string> out;
  for (const auto& e : all)
    if (e.rfind("thread ", 0) != 0 && e.rfind("asked ", 0) != 0 && e.rfind("stopped ", 0) != 0 &&
        e != "serve" && e != "served")
      out.push_back(e);
  return out;
}

// Every loop was asked to stop and has ended, and the server thread has ended: recorded before the run
// returned, since nothing is waited for here.
void expect_all_ended(Record& rec) {
  for (const char* name : LOOPS) EXPECT_TRUE(rec.has(std::string("stopped ") + name)) << name;
  EXPECT_TRUE(rec.has("served"));
}

}  // namespace

TEST(WindowApp, NoWindowRunServesUntilShutdownThenStops) {
  const auto settings = set_up_process({"--no-window"});
  Fixture f;
  auto quitter = f.quit_when_serving();
  auto steps = f.steps();
  EXPECT_EQ(zelvor::run_window_app(steps, settings), 0);
  quitter.join();
  auto events = f.rec->copy();
  EXPECT_THAT(main_events(events),
              ElementsAre("lock_start", "running_elsewhere", "start_log", "make_server",
                          "say Zelvor 2.2 is running.", "say " + url(settings), "reset_all",
                          "say Real location restored. Check Maps.", "close", "remove_running"))
      << "no running.json, no window; running.json is still deleted";
  EXPECT_TRUE(f.rec->has("serve"));
  expect_all_ended(*f.rec);
}

// A "--no-window" run while another instance runs serves a page of its own, and its log is its own.
TEST(WindowApp, NoWindowRunBesideARunningInstanceServesWithALogOfItsOwn) {
  const auto settings = set_up_process({"--no-window"});
  Fixture f;
  auto steps = f.steps();
  auto r = f.rec;
  steps.running_elsewhere_ = [r]() -> std::optional<std::string> {
    r->add("running_elsewhere");
    return "http://127.0.0.1:5555/?k=other";
  };
  auto quitter = f.quit_when_serving();
  EXPECT_EQ(zelvor::run_window_app(steps, settings), 0);
  quitter.join();
  EXPECT_THAT(main_events(f.rec->copy()),
              ElementsAre("lock_start", "running_elsewhere", "start_log beside", "make_server",
                          "say Zelvor 2.2 is running.", "say " + url(settings), "reset_all",
                          "say Real location restored. Check Maps.", "close", "remove_running"));
}

TEST(WindowApp, WindowRunRecordsItselfAndOpensThePage) {
  const auto settings = set_up_process({});
  Fixture f;
  auto quitter = f.quit_when_serving();
  auto steps = f.steps();
  EXPECT_EQ(zelvor::run_window_app(steps, settings), 0);
  quitter.join();
  EXPECT_THAT(main_events(f.rec->copy()),
              ElementsAre("lock_start", "running_elsewhere", "start_log", "make_server",
                          "write_running 43210 " + settings.token, "say Zelvor 2.2 is running.",
                          "open " + url(settings), "reset_all", "say Real location restored. Check Maps.",
                          "close", "remove_running"));
}

TEST(WindowApp, RunningInstanceGetsANewWindowOnly) {
  const auto settings = set_up_process({});
  Fixture f;
  auto steps = f.steps();
  auto r = f.rec;
  steps.running_elsewhere_ = [r]() -> std::optional<std::string> {
    r->add("running_elsewhere");
    return "http://127.0.0.1:5555/?k=other";
  };
  EXPECT_EQ(zelvor::run_window_app(steps, settings), 0);
  EXPECT_THAT(f.rec->copy(),
              ElementsAre("lock_start", "running_elsewhere", "open http://127.0.0.1:5555/?k=other"))
      << "the hand-over leaves the running instance's log alone";
}

TEST(WindowApp, ConsoleInterruptEndsTheWaitAndStillStops) {
  const auto settings = set_up_process({"--no-window"});
  Fixture f;
  auto steps = f.steps();
  auto r = f.rec;
  std::atomic<bool>* flag = &f.interrupt;
  steps.say_ = [r, flag](const std::string& line) {
    r->add("say " + line);
    if (line.rfind("http://", 0) == 0) flag->store(true);  // Ctrl+C once the address is out
  };
  EXPECT_EQ(zelvor::run_window_app(steps, settings), 0);
  auto events = main_events(f.rec->copy());
  ASSERT_GE(events.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(events.end() - 3, events.end()),
              ElementsAre("say Real location restored. Check Maps.", "close", "remove_running"));
  expect_all_ended(*f.rec);  // the server, still serving at the interrupt, was stopped too
}

TEST(WindowApp, ErrorDuringTheWaitRunsTheStopSequenceThenFails) {
  const auto settings = set_up_process({});
  Fixture f;
  auto steps = f.steps();
  steps.open_window_ = [](const std::string&) { throw zelvor::runtime_error("No browser."); };
  try {
    zelvor::run_window_app(steps, settings);
    ADD_FAILURE() << "the error must reach the caller";
  } catch (const zelvor::Error& e) {
    EXPECT_STREQ(e.what(), "No browser.");
  }
  EXPECT_TRUE(f.rec->has("reset_all"));
  EXPECT_TRUE(f.rec->has("close"));
  EXPECT_TRUE(f.rec->has("remove_running"));
  expect_all_ended(*f.rec);
}

TEST(WindowApp, IgnoredFailuresOfRunningJsonAndBackgroundThreads) {
  const auto settings = set_up_process({});
  Fixture f;
  auto steps = f.steps();
  steps.write_running_ = [](int, const std::string&) {
    throw std::filesystem::filesystem_error("disk full", {});
  };
  steps.remove_running_ = [] { throw std::filesystem::filesystem_error("gone", {}); };
  steps.background_[1].body = [](const zelvor::platform::StopSignal&) {
    throw zelvor::runtime_error("boom");
  };
  auto r = f.rec;
  steps.background_[3].body = [r](const zelvor::platform::StopSignal&) {
    r->add("thread auto_setup");
    throw 42;  // no exception type of ours or the library's
  };
  auto quitter = f.quit_when_serving();
  EXPECT_EQ(zelvor::run_window_app(steps, settings), 0);
  quitter.join();
  // The failures are printed; the other loops, the server and the stop sequence went on.
  EXPECT_TRUE(f.rec->has("say run_forever stopped: RuntimeError boom"));
  EXPECT_TRUE(f.rec->has("say auto_setup stopped."));
  for (const char* name : {"fetch_adb", "supervise", "trust"})
    EXPECT_TRUE(f.rec->has(std::string("stopped ") + name)) << name;
  EXPECT_TRUE(f.rec->has("served"));
  EXPECT_TRUE(f.rec->has("close"));
}

TEST(WindowApp, LoopsAreAskedToStopBeforeTheResetAndHaveEndedWhenTheRunReturns) {
  const auto settings = set_up_process({"--no-window"});
  Fixture f;
  auto steps = f.steps();
  // The quit comes once every loop runs, so that each was started before the stop.
  std::thread quitter([r = f.rec, s = f.srv] {
    bool all = true;
    for (const char* name : LOOPS) all = r->wait_for_event(std::string("thread ") + name) && all;
    if (r->wait_for_event("serve") && all) s->shutdown();
  });
  EXPECT_EQ(zelvor::run_window_app(steps, settings), 0);
  quitter.join();
  auto events = f.rec->copy();
  auto reset = std::find(events.begin(), events.end(), "reset_all");
  ASSERT_NE(reset, events.end());
  for (const char* name : LOOPS) {
    EXPECT_NE(std::find(events.begin(), reset, std::string("asked ") + name), reset) << name;
    EXPECT_FALSE(f.rec->has(std::string("timed out ") + name)) << name;
  }
  expect_all_ended(*f.rec);
}

TEST(WindowApp, TheProgramsOwnBackgroundLoopsInOrder) {
  const auto settings = set_up_process({"--no-window"});
  zelvor::ProgramParts parts(settings);
  std::vector<std::string> names;
  for (const auto& t : parts.background()) {
    names.push_back(t.name);
    EXPECT_TRUE(bool(t.body)) << t.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Android tool download", "movement loop", "link supervisor",
                                             "Android Wi-Fi setup", "iPhone trust watcher"}));
}

// Parts that wait only so long for the loops and record what was given up.
struct ShortWaitSteps : Steps {
  std::vector<std::string> given_up;
  int give_up_code = -1;
  std::optional<std::chrono::milliseconds> loop_wait() override { return 3s; }
  void give_up(const std::vector<std::string>& running, int code) override {
    given_up = running;
    give_up_code = code;
  }
};

TEST(WindowApp, ALoopThatDoesNotEndIsGivenUpOnAfterTheStopSteps) {
  const auto settings = set_up_process({"--no-window"});
  Fixture f;
  ShortWaitSteps steps;
  static_cast<Steps&>(steps) = f.steps();
  // A loop inside a call that no stop request ends (an adb call that hangs): it runs until the test lets
  // it go, long after the run has returned.
  auto rec = f.rec;
  auto let_go = std::make_shared<zelvor::platform::StopSignal>();
  steps.background_.push_back({"stuck", [rec, let_go](const zelvor::platform::StopSignal&) {
                                 rec->add("thread stuck");
                                 let_go->wait_for(60s);
                                 rec->add("stopped stuck");
                               }});
  auto quitter = f.quit_when_serving();
  EXPECT_EQ(zelvor::run_window_app(steps, settings), 0);
  quitter.join();
  EXPECT_THAT(steps.given_up, ElementsAre("stuck"));
  EXPECT_EQ(steps.give_up_code, 0);
  EXPECT_FALSE(f.rec->has("stopped stuck"));
  // The stop steps all ran before the run gave up, and the other loops ended.
  EXPECT_THAT(main_events(f.rec->copy()),
              ElementsAre("lock_start", "running_elsewhere", "start_log", "make_server",
                          "say Zelvor 2.2 is running.", "say " + url(settings), "reset_all",
                          "say Real location restored. Check Maps.", "close", "remove_running"));
  expect_all_ended(*f.rec);
  let_go->request_stop();
  EXPECT_TRUE(f.rec->wait_for_event("stopped stuck"));
}
