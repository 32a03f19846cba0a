/*
 * Supplies the Pc that the set-up code works on, starting from its defaults and replacing the
 * parts that need this program's downloader, device list and adb path. The two repair roles build
 * it without a scan, so pc.scan is empty there.
 */
#include "app/pc_setup.h"

#include "app/links/adb_path.h"
#include "app/windows_setup/windows_setup.h"
#include "ios/usbmux/usbmux.h"
#include "platform/error.h"
#include "platform/http_client.h"

namespace zelvor {

void download_https(const std::string& url, const std::function<void(std::string_view)>& sink,
                    const std::string& ca_file) {
  platform::HttpRequest r;
  r.url = url;
  // On connecting and on each read: a large package may take long as a whole.
  r.connect_limit = std::chrono::seconds(60);
  r.stall_limit = std::chrono::seconds(60);
  r.follow_redirects = true;
  r.ca_file = ca_file;
  r.on_body = sink;
  r.fail_on_error = true;
  platform::HttpAnswer a = platform::http_request(r);
  // Data handed to sink counts as a complete download only if this function returns normally; a
  // final status such as 304 ends in a throw.
  if (a.status < 200 || a.status > 299)
    throw Error(Kind::HTTPError, "HTTP status " + std::to_string(a.status));
}

windows_setup::Pc program_pc(std::function<std::vector<links::DeviceRecord>()> scan) {
  windows_setup::Pc pc = windows_setup::default_pc();
  pc.msi_urls = windows_setup::APPLE_MSI_URLS;
  pc.download = [](const std::string& url, const std::function<void(std::string_view)>& sink) {
    download_https(url, sink);
  };
  // No devices gives a count of 0, not an empty optional, and an exception from list_devices()
  // passes to the caller.
  pc.apple_devices = []() -> std::optional<std::size_t> { return ios::usbmux::list_devices().size(); };
  pc.adb_path = [] { return links::adb_path(); };
  pc.scan = std::move(scan);
  return pc;
}

int admin_task_role(const std::vector<std::string>& args) {
  return windows_setup::admin_task_main(program_pc(), args);
}

int setup_prereqs_role() { return windows_setup::repair_apple(program_pc()) ? 0 : 1; }

}  // namespace zelvor
