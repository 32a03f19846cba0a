#include "app/links/supervise.h"

#include <iostream>

#include "platform/error.h"
#include "platform/keep_awake.h"

namespace zelvor::links {

void supervise_pass(LinkTable& table, const SuperviseHooks& hooks) {
  try {
    bool any = !table.links()->empty();
    if (hooks.keep_pc_awake)
      hooks.keep_pc_awake(any);
    else
      platform::keep_awake(any);
    double now = hooks.now ? hooks.now() : platform::wall_clock();
    table.retry_dropped(now);
    // The tests run in this order and stop at the first that fails.
    if (!hooks.auto_quit) return;
    if (!hooks.server_set || !hooks.server_set()) return;
    now = hooks.now ? hooks.now() : platform::wall_clock();
    if (!hooks.last_poll || !(now - hooks.last_poll() > IDLE_QUIT_SECONDS)) return;
    if (!table.links()->empty()) return;
    if (table.engine_position()) return;
    // The stop is only asked for here: the loop does not wait for the server to end.
    try {
      if (hooks.shutdown_server) hooks.shutdown_server();
    } catch (const std::exception& e) {
      std::cout << "Server stop failed: " << kind_name(e) << " " << e.what() << std::endl;
    } catch (...) {
    }
  } catch (const std::exception& e) {
    std::string line = "Reconnect failed: " + kind_name(e) + " " + e.what();
    if (hooks.print)
      hooks.print(line);
    else
      std::cout << line << std::endl;
  }
}

void supervise(LinkTable& table, const SuperviseHooks& hooks, const platform::StopSignal& stop) {
  while (!stop.stop_requested()) {
    try {
      supervise_pass(table, hooks);
    } catch (...) {
    }
    stop.wait_for(hooks.pause);
  }
}

}  // namespace zelvor::links
