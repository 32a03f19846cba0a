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
  // The iPhone run first asks usbmuxd for the phone: point it at a socket that does not exist, so the
  // run fails the same way on every machine and never talks to a real usbmuxd.
  std::map<std::string, std::string> env{
      {"USBMUXD_SOCKET_ADDRESS", "UNIX:" + std::string(ZELVOR_BUILD_DIR) + "/no-such-usbmuxd.sock"}};
  for (const std::string platform : {"ios", "Android", "", "windows"}) {
    WorkerProcess worker({platform, "00008101-000A", "usb", "extra", "ignored"}, env);
    EXPECT_EQ(worker.wait_exit(), 0) << platform;
    auto events = worker.events();
    ASSERT_EQ(events.size(), 1u) << platform;
    EXPECT_EQ(events[0].event, "error");
    EXPECT_THAT(events[0].message, testing::HasSubstr("Cannot reach the Apple mobile device service")) << platform;
  }
}
