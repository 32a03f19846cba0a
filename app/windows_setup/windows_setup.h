#pragma once
// Public face of app/windows_setup/: the PC's prerequisites (Apple's device service, Bonjour, the runtime
// libraries, the network profile), the health table, the elevated task process and the repair of Apple's
// components. On Linux the checks have their counterparts (usbmuxd, avahi) and the repairs say that they are
// for Windows.
#include "app/windows_setup/admin_task.h"
#include "app/windows_setup/apple_repair.h"
#include "app/windows_setup/health.h"
#include "app/windows_setup/network.h"
#include "app/windows_setup/pc.h"
#include "app/windows_setup/powershell.h"
#include "app/windows_setup/services.h"
