#pragma once
// Public face of app/discovery/.
#include "app/discovery/adb.h"
#include "app/discovery/https.h"
#include "app/discovery/ios_listing.h"
#include "app/discovery/record.h"
#include "app/discovery/scan.h"
