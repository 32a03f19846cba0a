#pragma once
// The window application: start, wait and stop.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/globals.h"

namespace zelvor {

class GeoService;

struct BackgroundThread {
  std::string name;            // for the line printed when its body fails
  std::function<void()> body;  // runs on a daemon thread; empty: not in this build (said once, skipped)
};

// The pieces the window application runs, in the order it runs them. Each is provided by the part of the
// program that owns it; a missing piece other than a background thread stops the start with one clear
// failure line.
struct WindowSteps {
  std::function<void()> start_log;
  // A running instance's page address, or none (skipped with "--no-window").
  std::function<std::optional<std::string>()> running_elsewhere;
  std::function<void(const std::string& url)> open_window;
  // The HTTP server bound to 127.0.0.1 on a port the system picks; it lives until the process ends.
  std::function<Server*()> make_server;
  // Records port and token in running.json (skipped with "--no-window"); failures are ignored.
  std::function<void(int port, const std::string& token)> write_running;
  // In this order: Android tool download, movement loop, link supervisor, Android Wi-Fi set-up, trust watcher.
  std::vector<BackgroundThread> background;
  // Gives every phone its real location back; the sentence is printed.
  std::function<std::string()> reset_all;
  // Deletes running.json; failures (a missing file included) are ignored.
  std::function<void()> remove_running;
  std::function<void(const std::string&)> say;
  std::function<bool()> interrupted;  // a console interrupt arrived
  std::chrono::milliseconds wait_step{500};
};

// Runs the start, wait and stop sequence with `steps`. Returns 0; an error of the wait still runs the stop
// sequence and is then passed on. `no_window`: "--no-window" was given.
int run_window_app(const WindowSteps& steps, bool no_window);

// The names of the pieces that `steps` lacks for a run with or without a window.
std::vector<std::string> missing_pieces(const WindowSteps& steps, bool no_window);

// The program's own pieces over one App made here. `geo`: where place searches and road routes go; null:
// the web service.
WindowSteps window_steps(GeoService* geo = nullptr);

// The window application of the process (after process_setup and ensure_streams).
int window_app(const std::vector<std::string>& args);

}  // namespace zelvor
