#pragma once
// The movement engine and saved data: the public face of core/.
#include "core/geo.h"
#include "core/geo_request.h"
#include "platform/json_text.h"
#include "core/mover.h"
#include "core/places.h"
#include "core/store.h"
#include "platform/text.h"
#include "core/tracks.h"
