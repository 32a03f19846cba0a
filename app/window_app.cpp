#include "app/window_app.h"

#include <condition_variable>
#include <exception>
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
    loops_.emplace_back([&parts = parts_, &stop = stop_, t = std::move(t)] {
      try {
        t.body(stop);
      } catch (const std::exception& e) {
        report(parts, t.name + " stopped: " + kind_name(e) + " " + e.what());
      } catch (...) {
        report(parts, t.name + " stopped.");
      }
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
  void stop_loops() { stop_.request_stop(); }

  // Asks the server to stop, if it still serves, and joins its thread.
  void stop_server() {
    if (!server_thread_.joinable()) return;
    try {
      server_->shutdown();
    } catch (...) {
    }
    server_thread_.join();
  }

  void join_loops() {
    for (auto& t : loops_)
      if (t.joinable()) t.join();
  }

 private:
  WindowParts& parts_;
  platform::StopSignal stop_;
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
  threads.join_loops();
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
  ProgramParts parts(settings);
  return run_window_app(parts, settings);
}

}  // namespace zelvor
