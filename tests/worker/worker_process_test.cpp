// The worker's command line and its platform dispatch, through the real executable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/worker/worker_process.h"

using zelvor::testing::Event;
using zelvor::testing::WorkerProcess;

TEST(WorkerCommandLine, FewerThanThreeArgumentsFailWithoutAnyEvent) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"android"}, {"android", "SER1"}}) {
    WorkerProcess worker(args);
    EXPECT_EQ(worker.wait_exit(), 1);
    auto lines = worker.lines();
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) EXPECT_NE(line.rfind("@@", 0), 0u) << line;
    EXPECT_THAT(lines.back(), testing::HasSubstr("Error"));
  }
}

TEST(WorkerCommandLine, EveryPlatformButAndroidTakesTheIphoneRun) {
  for (const std::string platform : {"ios", "Android", "", "windows"}) {
    // No mobile device service at this address: the iPhone run fails at its first step.
    WorkerProcess worker({platform, "00008101-000A", "usb", "extra", "ignored"},
                         {{"USBMUXD_SOCKET_ADDRESS", "UNIX:/nonexistent/zelvor-test-usbmuxd.sock"}});
    EXPECT_EQ(worker.wait_exit(), 0) << platform;
    EXPECT_EQ(worker.events(),
              (std::vector<Event>{{"error",
                                   "ConnectionFailedError: Cannot reach the Apple mobile device service "
                                   "(usbmuxd)."}}))
        << platform;
  }
}
