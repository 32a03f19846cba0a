#pragma once
// The window application's parts, made once and wired with typed references: the saved data, the link
// table, the movement engine (sending to the link table), the device scan and the page's actions over
// them. Only the window application makes an App: the worker, the pipe test and the self-test never read
// data.json nor build an engine.
#include <filesystem>

#include "app/actions.h"
#include "app/discovery/scan.h"
#include "app/globals.h"
#include "app/links/table.h"
#include "app/log.h"
#include "app/roles.h"
#include "app/window_app.h"
#include "core/mover.h"
#include "core/store.h"
#include "platform/error.h"
#include "worker/worker.h"

namespace zelvor {

class App {
 public:
  // Reads data_dir/"data.json" at once and wires the parts; starts no thread and no worker.
  explicit App(const std::filesystem::path& data_dir, links::LinkLaunch launch = {});
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Store store;
  links::LinkTable links;
  Mover mover;  // sends every position to `links`; the links clear it on a reset
  discovery::Scanner scanner;  // publishes what it finds to `links`
  // The page's actions over the parts above, with the scan, places, PC and phone set-up plugged in. The
  // window application adds quitting (it owns the server).
  ActionServices actions;
};

}  // namespace zelvor
