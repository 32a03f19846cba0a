// Linked into every test program. Before any test runs, the program's outside addresses point at a closed
// port on this machine and the usbmuxd socket at a path that does not exist, so nothing a test starts can
// reach a real service, download or phone by accident. Bonjour hears nothing and the network scan sees no
// adapter, so no test (nor a program it starts) sends a packet to the real network or scans this PC's own;
// its listenings are short, since nothing answers them. A test that needs one of them sets its own fake's
// address; values already set (by a test runner) are kept.
#include <cstdlib>

#include "tests/fakes/lib/os.h"

namespace {

struct TestEnvironment {
  TestEnvironment() {
    setenv("ZELVOR_ADB_URL", "https://127.0.0.1:9/platform-tools.zip", 0);
    setenv("ZELVOR_SERVICE_URL", "https://127.0.0.1:9", 0);
    setenv("ZELVOR_DDI_ADDRESS", "https://127.0.0.1:9/images", 0);
    setenv("ZELVOR_PERSONALIZED_DDI_ADDRESS", "https://127.0.0.1:9/personalized", 0);
    setenv("ZELVOR_TSS_ADDRESS", "https://127.0.0.1:9/TSS/controller?action=2", 0);
    setenv("USBMUXD_SOCKET_ADDRESS", "UNIX:/nonexistent/zelvor-tests/usbmuxd.sock", 0);
    setenv("ZELVOR_TEST_BONJOUR", "", 0);
    setenv("ZELVOR_TEST_NETWORK", "", 0);
    setenv("ZELVOR_TEST_WIFI_LISTEN", "0.3", 0);
  }
} const test_environment;

}  // namespace
