#pragma once
// Public face of app/links/: links to the phone workers, the link table and the supervisor.
#include "app/links/adb_path.h"
#include "app/links/device_record.h"
#include "app/links/link.h"
#include "app/links/supervise.h"
#include "app/links/table.h"
