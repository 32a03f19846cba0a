// The time limits in use. Every test that drives one of these parts shortens them, so this table is what
// keeps the real values from drifting.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/discovery/adb.h"
#include "app/discovery/trust_watcher.h"
#include "wifi/attempt.h"
#include "wifi/old_search.h"
#include "worker/android.h"
#include "worker/pump.h"
#include "worker/runs.h"
#include "worker/wifi_search.h"

using namespace std::chrono_literals;
using namespace zelvor;

// Default-constructs each option struct, gathers its limits and the named constants into one table
// in milliseconds, and compares the table in a single loop. Nothing is opened, searched or
// downloaded. The counts that are not durations are checked one by one after the loop.
TEST(DefaultSettings, TimeLimitsInUse) {
  using ms = std::chrono::milliseconds;
  const discovery::TrustOptions trust;
  // The int argument only makes the template concrete; the members read below are its default
  // limits.
  const worker::TunnelSearchParts<int> tunnel_search;
  const wifi::AttemptSpec<int> attempt;
  const wifi::FindParts old_search;
  const worker::PumpLimits pump;
  const discovery::FetchOptions download;
  struct Row {
    const char* what;
    // Coarser whole-number durations convert to milliseconds without loss, so 30min is held as
    // 1800000. A floating-point duration does not convert implicitly, which is why the keep-alive
    // rows go through duration_cast; that cast drops any fraction of a millisecond, so a drift
    // smaller than that can pass unseen.
    ms in_use;
    ms expected;
  };
  const Row rows[] = {
      {"trust watcher: cycle", trust.cycle, 1500ms},
      {"trust watcher: connecting", trust.connect_limit, 15s},
      {"trust watcher: pairing", trust.pair_limit, 10s},
      {"trust watcher: retry", trust.retry_wait, 800ms},
      {"Wi-Fi search: remembered address", tunnel_search.saved_limit, 5s},
      {"Wi-Fi search: other addresses", tunnel_search.limit, 8s},
      {"Wi-Fi search: Bonjour listening", tunnel_search.listen, 6s},
      {"Wi-Fi search: closing a surplus tunnel", tunnel_search.close_limit, 3s},
      {"attempt: each opening", attempt.limit, 8s},
      {"older iPhones on Wi-Fi: Bonjour listening", old_search.listen, 8s},
      {"older iPhones on Wi-Fi: remembered address", old_search.saved_limit, 5s},
      {"older iPhones on Wi-Fi: other addresses", old_search.limit, 8s},
      {"older iPhones on Wi-Fi: Apple's service", worker::NETWORK_LOCKDOWN_LIMIT, 8s},
      {"older iPhones: keep-alive",
       std::chrono::duration_cast<ms>(std::chrono::duration<double>(worker::SIMULATE_LOCATION_KEEPALIVE)),
       15s},
      {"Android: keep-alive",
       std::chrono::duration_cast<ms>(std::chrono::duration<double>(worker::ANDROID_KEEPALIVE)), 1s},
      {"Android worker: each adb call", worker::ADB_TIME_LIMIT, 20s},
      {"Android listing: each adb call", discovery::ADB_LIMIT, 30s},
      {"Android tools download: connecting and each wait", download.limit, 60s},
      {"Android tools download: the whole transfer", download.total_limit, 30min},
      {"Android tools download: pause between attempts", download.pause, 30s},
      {"pump: each send", pump.send, 10s},
      {"pump: each clear", pump.clear, 10s},
      {"pump: the clear after a failure", pump.failed_clear, 5s},
  };
  // EXPECT instead of ASSERT lets the loop go on after a mismatch, so one run reports every
  // drifted row, each named by its label. count() compares plain integers.
  for (const auto& row : rows) EXPECT_EQ(row.in_use.count(), row.expected.count()) << row.what;
  // A change to one of these defaults has to be made here as well, or the test fails.
  EXPECT_EQ(tunnel_search.parallel, 6u);
  EXPECT_EQ(attempt.parallel, 6u);
  EXPECT_EQ(old_search.parallel, 6u);
  EXPECT_EQ(download.attempts, 3);
}
