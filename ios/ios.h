#pragma once
// Public face of ios/: streams, property lists and the phone protocols built on them.
#include "ios/io/io.h"
#include "ios/plist/plist.h"
