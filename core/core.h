#pragma once
// The movement engine and saved data: the public face of core/.
#include "core/geo.h"
