#pragma once
// The window application: start, wait and stop.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/settings.h"
#include "platform/start_lock.h"
#include "platform/stop_signal.h"

namespace zelvor {

class App;
class GeoService;

struct BackgroundThread {
  std::string name;  // for the line printed when its body fails
  // Runs on a thread of its own until it is done or `stop` is requested; a request must end it promptly.
  std::function<void(const platform::StopSignal& stop)> body;
};

// The pieces the window application runs, in the order it runs them. Every piece is a pure virtual
// function, so a build without one does not compile.
class WindowParts {
 public:
  virtual ~WindowParts() = default;
  // Held from before the look for a running instance until this one serves and is recorded (or hands
  // over), so that two starts at once see each other. Null: no lock could be had; the start goes on.
  virtual std::unique_ptr<platform::StartLock> lock_start() = 0;
  // A running instance's page address, or none.
  virtual std::optional<std::string> running_elsewhere() = 0;
  // `beside_another`: a "--no-window" run while another instance runs; it keeps that one's log alone.
  virtual void start_log(bool beside_another) = 0;
  virtual void open_window(const std::string& url) = 0;
  // The HTTP server bound to 127.0.0.1 on a port the system picks; it outlives the run.
  virtual Server* make_server() = 0;
  // Records port and token in running.json (not with "--no-window"); failures are ignored.
  virtual void write_running(int port, const std::string& token) = 0;
  // In this order: Android tool download, movement loop, link supervisor, Android Wi-Fi set-up, trust
  // watcher.
  virtual std::vector<BackgroundThread> background() = 0;
  // Gives every phone its real location back; the sentence is printed.
  virtual std::string reset_all() = 0;
  // Deletes running.json; failures (a missing file included) are ignored.
  virtual void remove_running() = 0;
  // One line of output. Also called from background threads whose body failed.
  virtual void say(const std::string& line) = 0;
  virtual bool interrupted() = 0;  // a console interrupt arrived
  virtual std::chrono::milliseconds wait_step() { return std::chrono::milliseconds(500); }
  // How long the stop sequence waits for the background loops once its steps are done; none: until they
  // have ended.
  virtual std::optional<std::chrono::milliseconds> loop_wait() { return std::nullopt; }
  // The loops named are still running after loop_wait: the run ends without them, with exit code `code`.
  // They go on using these parts, so the program ends its process here.
  virtual void give_up(const std::vector<std::string>& running, int code) {
    (void)running;
    (void)code;
  }
};

// Runs the start, wait and stop sequence with `parts`. A start that finds a running instance opens a window
// on its page and ends; with "--no-window" it runs a server of its own beside it. Returns 0; an error of the
// wait still runs the stop sequence and is then passed on. The page address carries `settings.token`; without
// `settings.auto_quit`
// ("--no-window") the run opens no window. However it ends, every background thread and the server thread
// it started have been asked to stop; the server thread has ended when it returns, and so has every
// background thread, except those handed to `parts.give_up` after `parts.loop_wait()`.
int run_window_app(WindowParts& parts, const ProcessSettings& settings);

// The program's own pieces over the App they own. `geo`: where place searches and road routes go; null:
// the web service.
class ProgramParts : public WindowParts {
 public:
  explicit ProgramParts(const ProcessSettings& settings, GeoService* geo = nullptr);
  ~ProgramParts() override;
  std::unique_ptr<platform::StartLock> lock_start() override;
  std::optional<std::string> running_elsewhere() override;
  void start_log(bool beside_another) override;
  void open_window(const std::string& url) override;
  Server* make_server() override;
  void write_running(int port, const std::string& token) override;
  std::vector<BackgroundThread> background() override;
  std::string reset_all() override;
  void remove_running() override;
  void say(const std::string& line) override;
  bool interrupted() override;
  std::optional<std::chrono::milliseconds> loop_wait() override;
  void give_up(const std::vector<std::string>& running, int code) override;

  // Owned here, through a pointer because App's header includes this one.
  const std::unique_ptr<App> app;
};

// The window application of the process (after process_setup and ensure_streams).
int window_app(const ProcessSettings& settings);

}  // namespace zelvor
