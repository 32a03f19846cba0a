#pragma once
// The window application's page server and link supervisor over the App's parts.
#include "app/actions.h"
#include "app/app.h"
#include "app/window_app.h"
#include "platform/stop_signal.h"

namespace zelvor {

// The page server over app's actions and saved data, bound to 127.0.0.1 on a port the system picks; app
// owns it.
Server* make_page_server(App& app);

// The link supervisor's loop over app's links, until `stop` is requested.
void supervise_links(App& app, const platform::StopSignal& stop);

}  // namespace zelvor
