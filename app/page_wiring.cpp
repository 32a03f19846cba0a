#include "app/page_wiring.h"

#include <chrono>
#include <mutex>
#include <vector>
#include <thread>

#include "app/globals.h"
#include "app/http_server.h"
#include "app/instance.h"
#include "app/links/links.h"
#include "app/objects.h"
#include "app/pc_setup.h"
#include "app/phone_setup.h"
#include "app/scan_action.h"
#include "core/geo_request.h"
#include "core/mover.h"
#include "core/places.h"
#include "core/store.h"
#include "core/tracks.h"

namespace zelvor {

namespace {

// The page server as the window application sees it.
class PageServer : public Server {
 public:
  explicit PageServer(HandlerConfig config) : http_(std::move(config), "127.0.0.1", 0) {}
  int port() const override { return http_.port(); }
  void serve_forever() override {
    started_ = true;
    http_.serve_forever();
  }
  void shutdown() override {
    http_.shutdown();
    // Waits for the serve loop to end, as a caller of shutdown expects; a loop that never started
    // has nothing to wait for.
    while (started_ && http_.serving()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  void close() override { http_.server_close(); }

 private:
  HttpServer http_;
  std::atomic<bool> started_{false};
};

// Every server made stays reachable until the process ends (process-wide objects are never destroyed;
// request threads may still use them).
std::mutex kept_mutex;
std::vector<const void*>* kept = new std::vector<const void*>();

template <typename T>
T* keep(T* p) {
  std::lock_guard g(kept_mutex);
  kept->push_back(p);
  return p;
}

}  // namespace

ActionServices program_services() {
  ActionServices s(store(), mover());
  s.search_place = [](const std::string& text) { return search_place(text); };
  s.road_route = [](const Path& points, const nlohmann::json& profile) {
    nlohmann::ordered_json path = road_route(points, nlohmann::ordered_json(profile));
    Path out;
    for (const auto& p : path) out.push_back(Point{p.at(0).get<double>(), p.at(1).get<double>()});
    return out;
  };
  s.link_table = [] {
    std::vector<LinkView> out;
    for (const auto& [key, link] : *links::table().links()) {
      auto [state, message] = link->state_and_message();
      out.push_back({key, state, message});
    }
    return out;
  };
  s.connect = [](const std::vector<std::string>& keys) { links::table().connect(keys); };
  s.reset_all = [] { return links::table().reset_all(); };
  s.restore_keep_links = [] { return links::table().restore_keep_links(); };
  s.auto_note = [] { return auto_note(); };
  s.touch_last_poll = [] { last_poll.store(wall_seconds()); };
  s.shutdown_server = [] {
    if (Server* srv = server.load()) srv->shutdown();
  };
  // One scanner for the process, over the process's store; never destroyed (request threads use it).
  static discovery::Scanner* scanner = new discovery::Scanner(store(), discovery::default_sources());
  plug_scan(s, *scanner);
  plug_pc_setup(s);
  plug_phone_setup(s);
  return s;
}

void add_page_pieces(WindowSteps& s, std::function<void(ActionServices&)> more) {
  s.running_elsewhere = [] { return running_elsewhere(DATA_DIR); };
  s.open_window = [](const std::string& url) { open_window(url, DATA_DIR); };
  s.make_server = [more]() -> Server* {
    // The links clear the engine on a reset.
    links::table().set_engine(links::engine_of(mover()));
    HandlerConfig c;
    c.token = TOKEN;
    c.here = HERE;
    // The page's theme and guide values, each read as a whole at one moment.
    c.saved_value = [](const std::string& key) -> nlohmann::json {
      return nlohmann::json(store().copy(key));
    };
    auto* services = keep(new ActionServices(program_services()));
    if (more) more(*services);
    c.action = [services](const std::string& name, const nlohmann::json& body) {
      return action(*services, name, body);
    };
    return keep(new PageServer(std::move(c)));
  };
  s.write_running = [](int port, const std::string& token) {
    write_running(DATA_DIR, static_cast<std::uint16_t>(port), token);
  };
  s.remove_running = [] {
    if (Server* srv = server.load()) delete_running_if_own(DATA_DIR, static_cast<std::uint16_t>(srv->port()), TOKEN);
  };
  s.reset_all = [] { return links::table().reset_all(); };
  for (auto& t : s.background) {
    if (t.name == "movement loop") t.body = [] { mover().run_forever(); };
    if (t.name == "link supervisor")
      t.body = [] {
        links::SuperviseHooks h;
        h.auto_quit = AUTO_QUIT;
        h.server_set = [] { return server.load() != nullptr; };
        h.shutdown_server = [] {
          if (Server* srv = server.load()) srv->shutdown();
        };
        h.last_poll = [] { return last_poll.load(); };
        links::supervise(links::table(), h);
      };
  }
}

}  // namespace zelvor
