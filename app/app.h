#pragma once
// The window application's parts, made once and wired with typed references: the saved data, the link
// table, the movement engine (sending to the link table), the device scan and the page's actions over
// them. Only the window application makes an App: the worker, the pipe test and the self-test never read
// data.json nor build an engine. It starts no thread: the window application runs the background loops over
// it and joins them before the App ends.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "app/actions.h"
#include "app/auto_note.h"
#include "app/discovery/scan.h"
#include "app/links/table.h"
#include "app/phone_setup.h"
#include "app/service_client.h"
#include "app/settings.h"
#include "app/windows_setup/pc.h"
#include "core/geo_request.h"
#include "core/mover.h"
#include "core/places.h"
#include "core/store.h"
#include "platform/clock.h"

namespace zelvor {

class App final : public ActionHost {
 public:
  // Reads "data.json" in the settings' data folder at once and wires the parts; starts no thread and no
  // worker. `geo`: where place searches and road routes go; null: the web service (service_client).
  explicit App(const ProcessSettings& settings, links::LinkLaunch launch = {}, GeoService* geo = nullptr);
  // Ends the links that remain while the engine they read still exists.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const ProcessSettings settings;
  Store store;
  links::LinkTable links;
  Mover mover;                 // sends every position to `links`; the links clear it on a reset
  discovery::Scanner scanner;  // publishes what it finds to `links`
  ServiceClient service_client;
  GeoService& geo;
  PlaceSearch places;     // places.json beside the executable, then `geo`
  windows_setup::Pc pc;   // the PC's checks and repairs; health runs `scanner`
  PhoneSetupHooks phone;  // the iPhone library's settings and the adb runner
  // The page's actions over the parts above, with this App as their host.
  ActionServices actions{store, mover, links, *this};
  AutoNote note;  // what the background set-up work said last
  // The page server (make_page_server) and, for other threads, its address once it is bound.
  std::unique_ptr<Server> page_server;
  std::atomic<Server*> server{nullptr};
  // Wall-clock seconds of the page's latest poll; the time the App was made at first.
  std::atomic<double> last_poll{platform::wall_clock()};

  nlohmann::ordered_json search_place(const std::string& text) override;
  Path road_route(const Path& points, const nlohmann::json& profile) override;
  nlohmann::ordered_json scan() override;
  nlohmann::ordered_json auto_note() override;
  void touch_last_poll() override;
  void shutdown_server() override;
  std::string driver_state() override;
  std::string install_driver() override;
  std::vector<std::string> public_networks() override;
  std::string make_networks_private() override;
  nlohmann::ordered_json health() override;
  std::vector<std::string> pair_wifi() override;
  std::string reveal_developer_mode() override;
  std::string android_wifi(const std::string& address, const std::string& code) override;
};

}  // namespace zelvor
