#include "app/page_wiring.h"

#include <chrono>
#include <mutex>
#include <vector>
#include <thread>

#include "app/http_server.h"
#include "app/instance.h"
#include "app/links/links.h"
#include "core/store.h"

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

}  // namespace

Server* make_page_server(App& app) {
  HandlerConfig c;
  c.token = app.settings.token;
  c.here = app.settings.here;
  // The page's theme and guide values, each read as a whole at one moment.
  c.saved_value = [&app](const std::string& key) -> nlohmann::json {
    return nlohmann::json(app.store.copy(key));
  };
  c.action = [&app](const std::string& name, const nlohmann::json& body) {
    return action(app.actions, name, body);
  };
  app.page_server = std::make_unique<PageServer>(std::move(c));
  return app.page_server.get();
}

void supervise_links(App& app) {
  links::SuperviseHooks h;
  h.auto_quit = app.settings.auto_quit;
  h.server_set = [&app] { return app.server.load() != nullptr; };
  h.shutdown_server = [&app] { app.shutdown_server(); };
  h.last_poll = [&app] { return app.last_poll.load(); };
  links::supervise(app.links, h);
}

}  // namespace zelvor
