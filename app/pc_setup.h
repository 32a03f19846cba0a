#pragma once
// The PC's prerequisites inside the application: the program's PC that the page's PC actions run on, and
// the two roles that repair the PC ("--admin-task" and "--setup-prereqs").
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/windows_setup/pc.h"

namespace zelvor {

// The running program's PC: real programs, environment and elevation, the installer download over HTTPS
// with certificate checks, Apple's device list through usbmuxd, adb_path(), and `scan` for the health table.
windows_setup::Pc program_pc(std::function<std::vector<links::DeviceRecord>()> scan = {});

// One download over HTTPS (certificate checks, redirects only to HTTPS, 60 s on connecting and on each wait
// for data) into `sink`. `ca_file`: trust anchors instead of the system's (tests).
void download_https(const std::string& url, const std::function<void(std::string_view)>& sink,
                    const std::string& ca_file = "");

// The elevated task process (after start_log): its exit code.
int admin_task_role(const std::vector<std::string>& args);
// The installer's set-up hook (after start_log): 0 when Apple's device service runs at the end, else 1.
int setup_prereqs_role();

}  // namespace zelvor
