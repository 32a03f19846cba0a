#pragma once
// Public face of app/.
#include "app/globals.h"
#include "app/log.h"
#include "app/roles.h"
#include "app/window_app.h"
#include "platform/error.h"
#include "worker/worker.h"
