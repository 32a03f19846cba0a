#include "app/app.h"

#include "app/auto_note.h"
#include "app/pc_setup.h"
#include "app/scan_action.h"
#include "app/windows_setup/apple_repair.h"
#include "app/windows_setup/health.h"
#include "app/windows_setup/network.h"
#include "app/windows_setup/services.h"
#include "core/geo_request.h"
#include "core/places.h"

namespace zelvor {

App::App(const ProcessSettings& settings, links::LinkLaunch launch, GeoService* geo)
    : settings(settings),
      store(settings.data_dir / "data.json"),
      links(std::move(launch)),
      mover(links, store),
      scanner(store, discovery::default_sources(links)),
      geo(geo ? *geo : service_client),
      places(default_places_path(), this->geo),
      pc(program_pc([this] { return scanner.scan(); })),
      phone(program_phone_hooks()) {
  links.set_engine(links::engine_of(mover));
}

App::~App() {
  // Requests still being answered finish first (the server joins its handlers); then no new link can come.
  server.store(nullptr);
  page_server.reset();
  // The window application's stop has reset the links already; one made later (a connect answered during
  // the stop) would otherwise end inside the table's destructor, after the engine it reads is gone.
  try {
    links.reset_all();
  } catch (...) {
  }
}

nlohmann::ordered_json App::search_place(const std::string& text) { return places.search(text); }

Path App::road_route(const Path& points, const nlohmann::json& profile) {
  nlohmann::ordered_json path = zelvor::road_route(geo, points, nlohmann::ordered_json(profile));
  Path out;
  for (const auto& p : path) out.push_back(Point{p.at(0).get<double>(), p.at(1).get<double>()});
  return out;
}

nlohmann::ordered_json App::scan() { return scan_devices(scanner); }

nlohmann::ordered_json App::auto_note() { return note.note(); }

void App::touch_last_poll() { last_poll.store(platform::wall_clock()); }

void App::shutdown_server() {
  if (Server* srv = server.load()) srv->shutdown();
}

std::string App::driver_state() { return windows_setup::driver_state(pc); }

std::string App::install_driver() { return windows_setup::install_driver(pc); }

std::vector<std::string> App::public_networks() { return windows_setup::public_networks(pc); }

std::string App::make_networks_private() { return windows_setup::make_networks_private(pc); }

nlohmann::ordered_json App::health() { return windows_setup::health(pc); }

std::vector<std::string> App::pair_wifi() { return discovery::pair_wifi(phone.pairing()); }

std::string App::reveal_developer_mode() { return discovery::reveal_developer_mode(phone.pairing()); }

std::string App::android_wifi(const std::string& address, const std::string& code) {
  return zelvor::android_wifi(address, code, phone);
}

}  // namespace zelvor
