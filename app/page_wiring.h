#pragma once
// Puts the page server, the single-instance record, the app window and the actions into the window
// application, over the program's own process-wide objects.
#include "app/actions.h"
#include "app/window_app.h"

namespace zelvor {

// The actions over the process-wide store, engine, places, tracks and automatic note; pieces that are
// not in the build yet stay empty (their actions say so).
ActionServices program_services();

// Fills the steps that belong to the page: single-instance check, app window, server, running.json and
// its removal, the reset of the stop sequence, the movement loop and the link supervisor. `more` completes the actions' services (pieces plugged in by others).
void add_page_pieces(WindowSteps& steps, std::function<void(ActionServices&)> more = {});

}  // namespace zelvor
