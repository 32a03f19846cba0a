#include "app/window_app.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "app/app.h"
#include "app/auto_note.h"
#include "app/discovery/adb.h"
#include "app/instance.h"
#include "app/log.h"
#include "app/page_wiring.h"
#include "app/phone_setup.h"
#include "platform/error.h"
#include "platform/streams.h"

namespace zelvor {

namespace {

// Prints a failure of a thread's body; a failure of the printing itself is dropped, so nothing escapes the
// thread (which would end the process).
void report(WindowParts& parts, const std::string& line) {
  try {
    parts.say(line);
  } catch (...) {
  }
}

// The threads of one run: the background loops and the server thread. However the run ends, the destructor
// asks each to stop and joins it.
class RunThreads {
 public:
  explicit RunThreads(WindowParts& parts) : parts_(parts) {}
  RunThreads(const RunThreads&) = delete;
  RunThreads& operator=(const RunThreads&) = delete;
  ~RunThreads() {
    stop_loops();
    stop_server();
    join_loops();
  }

  void start_loop(BackgroundThread t) {
    std::size_t index = loops_.size();
    names_.push_back(t.name);
    ends_->ended.push_back(false);
    // The stop signal and the record of ends are shared: a loop given up on may outlive this object.
    loops_.emplace_back([&parts = parts_, stop = stop_, ends = ends_, index, t = std::move(t)] {
      try {
        t.body(*stop);
      } catch (const std::exception& e) {
        report(parts, t.name + " stopped: " + kind_name(e) + " " + e.what());
      } catch (...) {
        report(parts, t.name + " stopped.");
      }
      std::lock_guard lock(ends->m);
      ends->ended[index] = true;
      ends->cv.notify_all();
    });
  }

  void start_server(Server& srv) {
    server_ = &srv;
    serving_ = true;
    server_thread_ = std::thread([this] {
      try {
        server_->serve_forever();
      } catch (const std::exception& e) {
        report(parts_, "Server stopped: " + kind_name(e) + " " + e.what());
      } catch (...) {
      }
      std::lock_guard lock(m_);
      serving_ = false;
      cv_.notify_all();
    });
  }

  // Waits while the server thread runs and no console interrupt arrived.
  void wait_server() {
    std::unique_lock lock(m_);
    while (serving_ && !parts_.interrupted()) cv_.wait_for(lock, parts_.wait_step());
  }

  // Asks every loop to stop; returns at once.
  void stop_loops() { stop_->request_stop(); }

  // Asks the server to stop, if it still serves, and joins its thread.
  void stop_server() {
    if (!server_thread_.joinable()) return;
    try {
      server_->shutdown();
    } catch (...) {
    }
    server_thread_.join();
  }

  // Joins the loops that end within `limit` (none: all of them, however long they take) and leaves the
  // others running; gives their names.
  std::vector<std::string> join_loops(std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    std::vector<std::string> running;
    if (limit) {
      std::unique_lock lock(ends_->m);
      ends_->cv.wait_for(lock, *limit, [&] {
        return std::all_of(ends_->ended.begin(), ends_->ended.end(), [](bool e) { return e; });
      });
      for (std::size_t i = 0; i < loops_.size(); ++i) {
        if (ends_->ended[i] || !loops_[i].joinable()) continue;
        running.push_back(names_[i]);
        loops_[i].detach();
      }
    }
    for (auto& t : loops_)
      if (t.joinable()) t.join();
    return running;
  }

 private:
  struct Ends {
    std::mutex m;
    std::condition_variable cv;
    std::vector<bool> ended;  // by loop, in start order
  };

  WindowParts& parts_;
  std::shared_ptr<platform::StopSignal> stop_ = std::make_shared<platform::StopSignal>();
  std::shared_ptr<Ends> ends_ = std::make_shared<Ends>();
  std::vector<std::string> names_;
  std::vector<std::thread> loops_;
  Server* server_ = nullptr;
  std::thread server_thread_;
  std::mutex m_;
  std::condition_variable cv_;
  bool serving_ = false;
};

}  // namespace

int run_window_app(WindowParts& s, const ProcessSettings& settings) {
  const bool no_window = !settings.auto_quit;
  // Start. Under the start lock: the look for a running instance and, for the first, everything until its
  // server serves and running.json names it.
  std::unique_ptr<platform::StartLock> start_lock = s.lock_start();
  std::optional<std::string> elsewhere = s.running_elsewhere();
  if (elsewhere && !no_window) {
    start_lock.reset();
    s.open_window(*elsewhere);
    return 0;
  }
  s.start_log(elsewhere.has_value());
  Server* srv = s.make_server();
  std::string url = "http://127.0.0.1:" + std::to_string(srv->port()) + "/?k=" + settings.token;
  if (!no_window) {
    try {
      s.write_running(srv->port(), settings.token);
    } catch (...) {
      // Then a second start does not find this instance; this one still runs.
    }
  }
  RunThreads threads(s);
  for (auto& t : s.background()) threads.start_loop(std::move(t));
  s.say(std::string("Zelvor ") + VERSION + " is running.");
  threads.start_server(*srv);
  start_lock.reset();

  // Wait while the server thread lives. An error here still runs the stop sequence below.
  std::exception_ptr failure;
  try {
    if (no_window)
      s.say(url);
    else
      s.open_window(url);
    threads.wait_server();
  } catch (...) {
    failure = std::current_exception();
  }

  // Stop. The loops are asked first, so that none starts new work while the phones are reset; they are
  // joined last, after the steps the user waits for. Only the deletion of running.json ignores failures;
  // a failure of another step skips the steps after it, and `threads` still stops and joins everything.
  threads.stop_loops();
  s.say(s.reset_all());
  threads.stop_server();
  srv->close();
  try {
    s.remove_running();
  } catch (...) {
  }
  // A loop busy with a call that has no stop of its own (an adb call that hangs) is not waited for long.
  auto running = threads.join_loops(s.loop_wait());
  if (!running.empty()) {
    if (failure) report(s, "Stopped: " + message_of(failure));
    s.give_up(running, failure ? 1 : 0);
  }
  if (failure) std::rethrow_exception(failure);
  return 0;
}

ProgramParts::ProgramParts(const ProcessSettings& settings, GeoService* geo)
    : app(std::make_unique<App>(settings, links::LinkLaunch{}, geo)) {}

ProgramParts::~ProgramParts() = default;

std::unique_ptr<platform::StartLock> ProgramParts::lock_start() {
  try {
    // Longer than a start takes (its look for a running instance gives up after 3 s).
    auto lock = std::make_unique<platform::StartLock>(app->settings.data_dir, std::chrono::seconds(30));
    if (lock->held()) return lock;
  } catch (...) {
  }
  return nullptr;
}

void ProgramParts::start_log(bool beside_another) { zelvor::start_log(app->settings, beside_another); }

std::optional<std::string> ProgramParts::running_elsewhere() {
  return zelvor::running_elsewhere(app->settings.data_dir);
}

void ProgramParts::open_window(const std::string& url) { zelvor::open_window(url, app->settings.data_dir); }

Server* ProgramParts::make_server() {
  Server* srv = make_page_server(*app);
  app->server.store(srv);
  return srv;
}

void ProgramParts::write_running(int port, const std::string& token) {
  zelvor::write_running(app->settings.data_dir, static_cast<std::uint16_t>(port), token);
}

std::vector<BackgroundThread> ProgramParts::background() {
  App& a = *app;
  return {
      {"Android tool download",
       [&a](const platform::StopSignal& stop) {
         discovery::fetch_adb(
             a.settings.data_dir, [&a](const std::string& text) { a.note.say(text); }, stop);
       }},
      {"movement loop", [&a](const platform::StopSignal& stop) { a.mover.run_forever(stop); }},
      {"link supervisor", [&a](const platform::StopSignal& stop) { supervise_links(a, stop); }},
      {"Android Wi-Fi setup", [&a](const platform::StopSignal& stop) { android_setup_loop(a.note, stop); }},
      {"iPhone trust watcher", [&a](const platform::StopSignal& stop) { trust_watcher_loop(a.note, stop); }},
  };
}

std::string ProgramParts::reset_all() { return app->links.reset_all(); }

void ProgramParts::remove_running() {
  if (Server* srv = app->server.load())
    delete_running_if_own(app->settings.data_dir, static_cast<std::uint16_t>(srv->port()),
                          app->settings.token);
}

void ProgramParts::say(const std::string& line) { platform::print_line(line); }

bool ProgramParts::interrupted() { return platform::interrupted(); }

namespace {
// Once the phones are reset, the server closed and running.json removed, whatever still runs (a loop in an
// adb call that hangs, a scan, a driver install) ends with the process after this long at each of the two
// waits: for the loops, then for the App's own end.
constexpr std::chrono::milliseconds END_WAIT{1000};

// Ends the process at once: the output is flushed, nothing else runs.
[[noreturn]] void end_process(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}
}  // namespace

std::optional<std::chrono::milliseconds> ProgramParts::loop_wait() { return END_WAIT; }

void ProgramParts::give_up(const std::vector<std::string>& running, int code) {
  std::string names;
  for (const auto& n : running) names += (names.empty() ? "" : ", ") + n;
  report(*this, "Ending without waiting for: " + names + ".");
  end_process(code);
}

namespace {
// The page server keeps hundreds of connections open when a local program floods it; a soft open-file
// limit below the hard one (often 1,024) would run out first. Windows has no such limit.
void raise_open_file_limit() {
#ifndef _WIN32
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= r.rlim_max) return;
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);  // where the hard limit is not allowed as it is, the soft one stays
#endif
}
}  // namespace

int window_app(const ProcessSettings& settings) {
  platform::watch_interrupt();
  raise_open_file_limit();
  auto parts = std::make_unique<ProgramParts>(settings);
  int code = 0;
  std::exception_ptr failure;
  try {
    code = run_window_app(*parts, settings);
  } catch (...) {
    failure = std::current_exception();
    code = 1;
  }
  // The App's end waits for the page's actions still under way and ends links made during the stop; on
  // its own thread, so that it gets END_WAIT and no more.
  struct Ended {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  auto ended = std::make_shared<Ended>();
  std::thread ender([p = parts.release(), ended] {
    delete p;
    std::lock_guard lock(ended->m);
    ended->done = true;
    ended->cv.notify_all();
  });
  bool done;
  {
    std::unique_lock lock(ended->m);
    done = ended->cv.wait_for(lock, END_WAIT, [&] { return ended->done; });
  }
  if (!done) {
    ender.detach();
    platform::print_line("Ending without waiting for the page's actions still running.");
    if (failure) platform::print_line("Stopped: " + message_of(failure));
    end_process(code);
  }
  ender.join();
  if (failure) std::rethrow_exception(failure);
  return code;
}

}  // namespace zelvor
