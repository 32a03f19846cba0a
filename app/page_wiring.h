#pragma once
// Puts the page server, the single-instance record, the app window and the actions into the window
// application, over the App's parts.
#include "app/actions.h"
#include "app/app.h"
#include "app/window_app.h"

namespace zelvor {

// Fills the steps that belong to the page: single-instance check, app window, server over app's actions,
// running.json and its removal, the reset of the stop sequence.
void add_page_pieces(WindowSteps& steps, App& app);

// The link supervisor's loop over app's links (never returns).
void supervise_links(App& app);

}  // namespace zelvor
