#pragma once
// The page's scan action on the device scan.
#include "app/actions.h"
#include "app/discovery/scan.h"

namespace zelvor {

// Plugs `scanner` in as the scan service: the action replies {"devices": its records}. The scanner must
// outlive the services.
void plug_scan(ActionServices& services, discovery::Scanner& scanner);

}  // namespace zelvor
