/*
 * Drives the keep-awake switch with harmless commands in place of the real inhibitor and watches
 * the holder process it starts. The command, the switch and the holder are reached through free
 * functions and outlive a single test, so a test sets its command before switching on and switches
 * off before it ends.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "platform/keep_awake.h"
#include "tests/fakes/lib/os.h"

using zelvor::platform::keep_awake;
using zelvor::platform::keep_awake_holder;
using zelvor::platform::set_keep_awake_command;
using namespace std::chrono_literals;

namespace {

// Polls every 10 ms for about 20 seconds at most, then asks once more, so the answer is the state
// at the end.
bool wait_for(const std::function<bool()>& pred) {
  for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(10ms);
  return pred();
}

}  // namespace

TEST(KeepAwake, HolderRunsWhileOnAndEndsWhenWithdrawn) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows keeps the PC awake through a thread state, without a holder process.";
#endif
  // A stand-in for systemd-inhibit: it holds while its input stays open, like the real command's "cat".
  set_keep_awake_command({"/bin/cat"});
  EXPECT_EQ(keep_awake_holder(), 0);
  keep_awake(true);
  long pid = keep_awake_holder();
  ASSERT_GT(pid, 0);
  keep_awake(true);  // every pass: the same holder
  EXPECT_EQ(keep_awake_holder(), pid);
  // The checks that follow do not poll, so switching off has to end and reap the holder before it
  // returns.
  keep_awake(false);
  EXPECT_EQ(keep_awake_holder(), 0);
  EXPECT_FALSE(zelvor::testing::process_exists(pid));  // gone and reaped
  keep_awake(true);
  EXPECT_GT(keep_awake_holder(), 0);
  keep_awake(false);
}

TEST(KeepAwake, HolderThatEndsByItselfIsNotRestartedEveryPass) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows keeps the PC awake through a thread state, without a holder process.";
#endif
  set_keep_awake_command({"/bin/true"});
  keep_awake(true);
  // The command exits at once, but its end shows up only after a moment; the passes below must
  // start from a holder already seen as gone.
  ASSERT_TRUE(wait_for([] { return keep_awake_holder() == 0; }));
  for (int i = 0; i < 3; ++i) {
    keep_awake(true);
    EXPECT_EQ(keep_awake_holder(), 0);
  }
  // Withdrawn and asked again: one new try.
  set_keep_awake_command({"/bin/cat"});
  keep_awake(false);
  keep_awake(true);
  EXPECT_GT(keep_awake_holder(), 0);
  keep_awake(false);
}

TEST(KeepAwake, NoInhibitorOnThisSystemDoesNothing) {
  // A command that cannot be found must not throw: the switch simply stays without a holder,
  // reported as 0.
  set_keep_awake_command({"zelvor-no-such-inhibitor"});
  keep_awake(true);
  EXPECT_EQ(keep_awake_holder(), 0);
  keep_awake(false);
  EXPECT_EQ(keep_awake_holder(), 0);
}
