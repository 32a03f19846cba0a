/*
 * Connects the App to the page server and to the link supervisor through callbacks. These hold app
 * by reference and read its state at each call, so app must outlive both the server and the
 * supervisor's loop.
 */
#include "app/page_wiring.h"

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
  void serve_forever() override { http_.serve_forever(); }
  void shutdown() override { http_.shutdown(); }
  void close() override { http_.server_close(); }

 private:
  HttpServer http_;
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
  // The returned pointer is valid only while app.page_server holds this object; a second call
  // replaces and destroys the earlier server.
  app.page_server = std::make_unique<PageServer>(std::move(c));
  return app.page_server.get();
}

void supervise_links(App& app, const platform::StopSignal& stop) {
  // Hooks not set below keep their defaults: the wall clock, platform::keep_awake, standard output
  // and a pause of 1000 ms.
  links::SuperviseHooks h;
  h.auto_quit = app.settings.auto_quit;
  h.server_set = [&app] { return app.server.load() != nullptr; };
  h.shutdown_server = [&app] { app.shutdown_server(); };
  h.last_poll = [&app] { return app.last_poll.load(); };
  links::supervise(app.links, h, stop);
}

}  // namespace zelvor
