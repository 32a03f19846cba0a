#include "app/window_app.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/discovery/adb.h"
#include "app/log.h"
#include "app/app.h"
#include "app/instance.h"
#include "app/auto_note.h"
#include "app/page_wiring.h"
#include "app/phone_setup.h"
#include "platform/error.h"
#include "platform/streams.h"

namespace zelvor {

namespace {

// Starts a daemon thread; it never lets an exception escape (that would end the process).
void start_daemon(const std::string& name, std::function<void()> body,
                  std::function<void(const std::string&)> say) {
  std::thread([name, body = std::move(body), say = std::move(say)] {
    try {
      body();
    } catch (const std::exception& e) {
      try {
        say(name + " stopped: " + kind_name(e) + " " + e.what());
      } catch (...) {
      }
    } catch (...) {
      try {
        say(name + " stopped.");
      } catch (...) {
      }
    }
  }).detach();
}

// Whether the server thread still runs.
struct ServeState {
  std::mutex m;
  std::condition_variable cv;
  bool running = true;
};

}  // namespace

int run_window_app(WindowParts& s, const ProcessSettings& settings) {
  const bool no_window = !settings.auto_quit;
  auto say = [&s](const std::string& line) { s.say(line); };
  // Start.
  s.start_log();
  if (!no_window) {
    if (auto url = s.running_elsewhere()) {
      s.open_window(*url);
      return 0;
    }
  }
  Server* srv = s.make_server();
  std::string url = "http://127.0.0.1:" + std::to_string(srv->port()) + "/?k=" + settings.token;
  if (!no_window) {
    try {
      s.write_running(srv->port(), settings.token);
    } catch (...) {
      // Then a second start does not find this instance; this one still runs.
    }
  }
  for (auto& t : s.background()) start_daemon(t.name, std::move(t.body), say);
  s.say(std::string("Zelvor ") + VERSION + " is running.");

  auto state = std::make_shared<ServeState>();
  std::thread([srv, state, say] {
    try {
      srv->serve_forever();
    } catch (const std::exception& e) {
      try {
        say("Server stopped: " + kind_name(e) + " " + e.what());
      } catch (...) {
      }
    } catch (...) {
    }
    std::lock_guard lock(state->m);
    state->running = false;
    state->cv.notify_all();
  }).detach();

  // Wait while the server thread lives. An error here still runs the stop sequence below.
  std::exception_ptr failure;
  try {
    if (no_window)
      s.say(url);
    else
      s.open_window(url);
    std::unique_lock lock(state->m);
    while (state->running && !s.interrupted()) state->cv.wait_for(lock, s.wait_step());
  } catch (...) {
    failure = std::current_exception();
  }

  // Stop. Only the deletion of running.json ignores failures.
  s.say(s.reset_all());
  srv->close();
  try {
    s.remove_running();
  } catch (...) {
  }
  if (failure) std::rethrow_exception(failure);
  return 0;
}

namespace {

// Background threads are detached and may use their App until the process ends, so an App is never
// destroyed; the list keeps every one reachable.
App& kept_app(const ProcessSettings& settings, GeoService* geo) {
  static std::mutex mutex;
  static auto* apps = new std::vector<std::unique_ptr<App>>();
  std::lock_guard lock(mutex);
  apps->push_back(std::make_unique<App>(settings, links::LinkLaunch{}, geo));
  return *apps->back();
}

}  // namespace

ProgramParts::ProgramParts(const ProcessSettings& settings, GeoService* geo) : app(kept_app(settings, geo)) {}

void ProgramParts::start_log() { zelvor::start_log(app.settings); }

std::optional<std::string> ProgramParts::running_elsewhere() {
  return zelvor::running_elsewhere(app.settings.data_dir);
}

void ProgramParts::open_window(const std::string& url) { zelvor::open_window(url, app.settings.data_dir); }

Server* ProgramParts::make_server() {
  Server* srv = make_page_server(app);
  app.server.store(srv);
  return srv;
}

void ProgramParts::write_running(int port, const std::string& token) {
  zelvor::write_running(app.settings.data_dir, static_cast<std::uint16_t>(port), token);
}

std::vector<BackgroundThread> ProgramParts::background() {
  App& a = app;
  return {
      {"Android tool download",
       [&a] { discovery::fetch_adb([&a](const std::string& text) { a.note.say(text); }); }},
      {"movement loop", [&a] { a.mover.run_forever(); }},
      {"link supervisor", [&a] { supervise_links(a); }},
      {"Android Wi-Fi setup", [&a] { android_setup_loop(a.note); }},
      {"iPhone trust watcher", [&a] { trust_watcher_loop(a.note); }},
  };
}

std::string ProgramParts::reset_all() { return app.links.reset_all(); }

void ProgramParts::remove_running() {
  if (Server* srv = app.server.load())
    delete_running_if_own(app.settings.data_dir, static_cast<std::uint16_t>(srv->port()), app.settings.token);
}

void ProgramParts::say(const std::string& line) { platform::print_line(line); }

bool ProgramParts::interrupted() { return platform::interrupted(); }

int window_app(const ProcessSettings& settings) {
  platform::watch_interrupt();
  // Lives as long as the process: daemon threads use it.
  auto* parts = new ProgramParts(settings);
  return run_window_app(*parts, settings);
}

}  // namespace zelvor
