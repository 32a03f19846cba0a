#include "app/window_app.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "app/discovery/adb.h"
#include "app/log.h"
#include "app/app.h"
#include "app/objects.h"
#include "app/page_wiring.h"
#include "app/phone_setup.h"
#include "platform/error.h"
#include "platform/streams.h"

namespace zelvor {

namespace {

// Starts a daemon thread; it never lets an exception escape (that would end the process).
void start_daemon(const std::string& name, std::function<void()> body, std::function<void(const std::string&)> say) {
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

std::vector<std::string> missing_pieces(const WindowSteps& s, bool no_window) {
  std::vector<std::string> missing;
  auto need = [&](bool present, const char* name) {
    if (!present) missing.emplace_back(name);
  };
  need(bool(s.start_log), "log file");
  if (!no_window) {
    need(bool(s.running_elsewhere), "single-instance check");
    need(bool(s.open_window), "app window");
    need(bool(s.write_running), "running.json");
  }
  need(bool(s.make_server), "local web server");
  need(bool(s.reset_all), "phone links");
  need(bool(s.remove_running), "running.json");
  need(bool(s.say) && bool(s.interrupted), "output");
  // One name once.
  std::vector<std::string> unique;
  for (auto& m : missing)
    if (std::find(unique.begin(), unique.end(), m) == unique.end()) unique.push_back(m);
  return unique;
}

int run_window_app(const WindowSteps& s, bool no_window) {
  // Checked before anything starts, so the failure reaches the console rather than the log.
  if (auto missing = missing_pieces(s, no_window); !missing.empty()) {
    std::string names;
    for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
    throw runtime_error("The window application cannot start: this build lacks " + names + ".");
  }

  // Start.
  s.start_log();
  if (!no_window) {
    if (auto url = s.running_elsewhere()) {
      s.open_window(*url);
      return 0;
    }
  }
  Server* srv = s.make_server();
  server.store(srv);
  std::string url = "http://127.0.0.1:" + std::to_string(srv->port()) + "/?k=" + TOKEN;
  if (!no_window) {
    try {
      s.write_running(srv->port(), TOKEN);
    } catch (...) {
      // Then a second start does not find this instance; this one still runs.
    }
  }
  // A background piece that this build does not have yet must not keep the user from the page.
  for (const auto& t : s.background) {
    if (t.body)
      start_daemon(t.name, t.body, s.say);
    else
      s.say(t.name + " is not available in this build.");
  }
  s.say(std::string("Zelvor ") + VERSION + " is running.");

  auto state = std::make_shared<ServeState>();
  std::thread([srv, state, say = s.say] {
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
    while (state->running && !s.interrupted()) state->cv.wait_for(lock, s.wait_step);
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

WindowSteps window_steps(GeoService* geo) {
  WindowSteps s;
  s.start_log = start_log;
  s.say = [](const std::string& line) { platform::print_line(line); };
  s.interrupted = platform::interrupted;
  // The window application's parts, made once; never destroyed, since daemon threads use them until the
  // process ends.
  App& app = *new App(DATA_DIR, {}, geo);
  s.background = {
      {"Android tool download", [] { discovery::fetch_adb(auto_say); }},
      {"movement loop", [&app] { app.mover.run_forever(); }},
      {"link supervisor", [&app] { supervise_links(app); }},
      {"Android Wi-Fi setup", android_setup_loop},
      {"iPhone trust watcher", trust_watcher_loop},
  };
  add_page_pieces(s, app);
  return s;
}

int window_app(const std::vector<std::string>& args) {
  platform::watch_interrupt();
  return run_window_app(window_steps(), has_argument(args, "--no-window"));
}

}  // namespace zelvor
