#include "app/app.h"

#include "app/objects.h"
#include "app/pc_setup.h"
#include "app/phone_setup.h"
#include "app/scan_action.h"
#include "core/geo_request.h"
#include "core/places.h"

namespace zelvor {

App::App(const std::filesystem::path& data_dir, links::LinkLaunch launch)
    : store(data_dir / "data.json"),
      links(std::move(launch)),
      mover(links, store),
      scanner(store, discovery::default_sources(links)),
      actions(store, mover, links) {
  links.set_engine(links::engine_of(mover));
  actions.search_place = [](const std::string& text) { return search_place(text); };
  actions.road_route = [](const Path& points, const nlohmann::json& profile) {
    nlohmann::ordered_json path = road_route(points, nlohmann::ordered_json(profile));
    Path out;
    for (const auto& p : path) out.push_back(Point{p.at(0).get<double>(), p.at(1).get<double>()});
    return out;
  };
  actions.auto_note = [] { return auto_note(); };
  actions.touch_last_poll = [] { last_poll.store(wall_seconds()); };
  plug_scan(actions, scanner);
  plug_pc_setup(actions);
  plug_phone_setup(actions);
}

}  // namespace zelvor
