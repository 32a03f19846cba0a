// adb's device list as "adb devices -l" prints it: every line becomes a device record or is skipped.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/scan_action.h"
#include "platform/json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string output(reinterpret_cast<const char*>(data), size);
  for (const auto& record : zelvor::discovery::android_rows(output))
    (void)zelvor::json_text(zelvor::device_json(record));
  return 0;
}
