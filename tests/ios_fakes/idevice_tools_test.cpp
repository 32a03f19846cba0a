// Debian's libimobiledevice tools, an independent client, run against our fake usbmuxd and fake iPhone:
// proof that the fakes behave like a phone, so our own client is not tested only against itself.
#include <gtest/gtest.h>

#include "platform/process.h"
#include "tests/fakes/lib/ios_fake_rig.h"

using namespace std::chrono_literals;
using namespace zelvor;
using fakes::FakeIosRig;

namespace {
// Runs a tool to its end, for at most 60 seconds, in the environment of the rig, which is what
// leads it to the fake usbmuxd instead of a real one. The output holds standard error too, so
// checks on it must allow for warnings.
platform::ChildResult tool(const FakeIosRig& rig, std::vector<std::string> argv) {
  platform::ChildOptions o;
  o.argv = std::move(argv);
  o.env = rig.child_environment();
  o.pipe_stdout = true;
  return platform::run(o, 60s);
}
bool have(const char* name) { return !platform::which(name).empty(); }
}  // namespace

TEST(IdeviceTools, IdeviceinfoReadsTheFakePhoneInASession) {
  if (!have("ideviceinfo")) GTEST_SKIP() << "libimobiledevice-utils is not installed";
  FakeIosRig rig("tools_info");
  auto phone = rig.add_phone(fakes::ios16_phone());
  auto r = tool(rig, {"ideviceinfo", "-u", phone->spec().udid});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("ProductVersion: 16.7.2"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("DeviceName: Test iPhone"), std::string::npos) << r.output;  // session-only value
  // Counted before the second run below, which is a new client and may open a session of its own.
  EXPECT_EQ(phone->sessions_started(), 1);

  auto one = tool(rig, {"ideviceinfo", "-u", phone->spec().udid, "-q", "com.apple.security.mac.amfi", "-k",
                        "DeveloperModeStatus"});
  ASSERT_EQ(one.exit_code, 0) << one.output;
  // Standard error (a warning about the domain) is merged in; the value is the last line.
  EXPECT_TRUE(one.output == "true\n" || one.output.ends_with("\ntrue\n")) << one.output;
}

TEST(IdeviceTools, IdeviceinfoIsTurnedAwayByAPhoneThatDoesNotTrustThePc) {
  if (!have("ideviceinfo")) GTEST_SKIP() << "libimobiledevice-utils is not installed";
  FakeIosRig rig("tools_untrusted");
  auto phone = rig.add_phone(fakes::ios16_phone());
  // Only the phone's side forgets. The PC's pair record stays, so the tool still tries to use it
  // and is refused before a session begins.
  phone->forget_all_hosts();
  auto r = tool(rig, {"ideviceinfo", "-u", phone->spec().udid});
  EXPECT_NE(r.exit_code, 0) << r.output;
  EXPECT_EQ(phone->sessions_started(), 0);
}

TEST(IdeviceTools, IdevicesetlocationSetsAndResetsTheFakeLocation) {
  if (!have("idevicesetlocation")) GTEST_SKIP() << "libimobiledevice-utils is not installed";
  FakeIosRig rig("tools_setlocation");
  auto spec = fakes::ios16_phone();
  // Has to be set before add_phone, which takes the spec.
  spec.image_mounted = true;
  auto phone = rig.add_phone(spec);
  // The "--" ends option parsing; without it "-2.3522" would be taken for an option.
  auto set = tool(rig, {"idevicesetlocation", "-u", spec.udid, "--", "48.8566", "-2.3522"});
  ASSERT_EQ(set.exit_code, 0) << set.output;
  auto reset = tool(rig, {"idevicesetlocation", "-u", spec.udid, "reset"});
  ASSERT_EQ(reset.exit_code, 0) << reset.output;
  // The tools are separate processes and the phone records commands on its own side, so the test
  // waits for both instead of reading the list at once. Coordinates are compared as text, which
  // also catches a change in formatting.
  auto got = phone->wait_locations(2, 20s);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (fakes::LocationCommand{false, "48.8566", "-2.3522"}));
  EXPECT_TRUE(got[1].clear);
}

TEST(IdeviceTools, IdevicesetlocationFailsWithoutTheDeveloperImage) {
  if (!have("idevicesetlocation")) GTEST_SKIP() << "libimobiledevice-utils is not installed";
  FakeIosRig rig("tools_setlocation_nodmg");
  auto phone = rig.add_phone(fakes::ios16_phone());
  auto r = tool(rig, {"idevicesetlocation", "-u", phone->spec().udid, "--", "1.5", "2.5"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.output.find("developer disk image"), std::string::npos) << r.output;
  // The failure must come before any location reaches the phone, not merely be reported after it.
  EXPECT_TRUE(phone->locations().empty());
}
