#pragma once
// Public face of app/discovery/.
#include "app/discovery/adb.h"
#include "app/discovery/android_setup.h"
#include "app/discovery/ios_listing.h"
#include "app/discovery/pairing.h"
#include "app/discovery/record.h"
#include "app/discovery/scan.h"
#include "app/discovery/serial_set.h"
#include "app/discovery/trust_watcher.h"
