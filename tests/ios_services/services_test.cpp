/*
 * Checks the location commands first as plain text and bytes, then the service clients against a
 * fake phone that records what reached it. The phone tests follow one path: a rig gets a phone, a
 * lockdown session is opened to it through usbmux, and the service is built on that session. The
 * rig is declared first and the service last, so they are destroyed in the reverse order of their
 * dependence.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/fakes/lib/failure_kind.h"
#include "ios/services/services.h"
#include "tests/fakes/lib/ios_fake_rig.h"

using namespace std::chrono_literals;
using namespace zelvor;
using namespace zelvor::ios;
using fakes::FakeIosRig;
using services::DtSimulateLocation;

namespace {
using fakes::kind_of;
}  // namespace

TEST(SimulateLocationCodec, CoordinatesAreShortestPlainDecimals) {
  struct Case {
    double value;
    std::string text;
  } cases[] = {{48.8566, "48.8566"},  {-2.3522, "-2.3522"},
               {0.00001, "0.00001"},  {2.0, "2"},
               {-0.0, "0"},           {90, "90"},
               {-180, "-180"},        {1.0000000000000002, "1.0000000000000002"},
               {37.33182, "37.33182"}};
  for (const auto& c : cases) {
    EXPECT_EQ(DtSimulateLocation::coordinate_text(c.value), c.text);
    // Parsing the text must give back the same double, so shortening may not cost precision:
    // 1.0000000000000002 is the next double above 1 and needs all its digits.
    EXPECT_EQ(std::stod(c.text), c.value == 0 ? 0.0 : c.value);
  }
}

TEST(SimulateLocationCodec, CommandsAreBigEndianWordsAndText) {
  io::Bytes set = DtSimulateLocation::set_command(1.5, -2.25);
  // Word 0 means set, then each coordinate follows as a length word and its characters: 4 + (4 +
  // 3) + (4 + 5) = 20 bytes.
  io::Bytes expected = {0, 0, 0, 0, 0, 0, 0, 3, '1', '.', '5', 0, 0, 0, 5, '-', '2', '.', '2', '5'};
  EXPECT_EQ(set, expected);
  EXPECT_EQ(DtSimulateLocation::clear_command(), (io::Bytes{0, 0, 0, 1}));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN needs its own case, since it compares false with both limits and would pass a check that
  // only looks for values outside them.
  for (auto [lat, lon] :
       std::vector<std::pair<double, double>>{{91, 0}, {-90.5, 0}, {0, 180.1}, {nan, 0}, {0, INFINITY}})
    EXPECT_EQ(kind_of([&] { DtSimulateLocation::set_command(lat, lon); }), "ValueError") << lat << "," << lon;
}

TEST(SimulateLocation, SetAndClearReachThePhoneWithAndWithoutServiceTls) {
  for (bool ssl : {false, true}) {
    FakeIosRig rig(ssl ? "simloc_tls" : "simloc_plain");
    auto spec = fakes::ios16_phone();
    // Without the mounted image the service cannot be started, as the next test shows.
    spec.image_mounted = true;
    spec.service_ssl = ssl;
    auto phone = rig.add_phone(spec);
    auto lockdown = lockdown::create_using_usbmux(spec.udid, "USB", rig.options());
    DtSimulateLocation sim(*lockdown);
    sim.set(48.8566, 2.3522);
    sim.set(-33.8688, 151.2093);
    sim.clear();
    auto got = phone->wait_locations(3, 20s);
    ASSERT_EQ(got.size(), 3u) << ssl;
    EXPECT_EQ(got[0], (fakes::LocationCommand{false, "48.8566", "2.3522"}));
    EXPECT_EQ(got[1], (fakes::LocationCommand{false, "-33.8688", "151.2093"}));
    EXPECT_EQ(got[2], (fakes::LocationCommand{true, "", ""}));
    // One service connection per command.
    auto started = phone->services_started();
    EXPECT_EQ(std::count(started.begin(), started.end(), std::string(DtSimulateLocation::SERVICE_NAME)), 3);
  }
}

TEST(SimulateLocation, WithoutTheDeveloperImageTheServiceIsMissing) {
  FakeIosRig rig("simloc_nodmg");
  auto phone = rig.add_phone(fakes::ios16_phone());
  auto lockdown = lockdown::create_using_usbmux(phone->spec().udid, "USB", rig.options());
  EXPECT_EQ(kind_of([&] { DtSimulateLocation(*lockdown).set(1, 2); }), "InvalidServiceError");
  EXPECT_TRUE(phone->locations().empty());
}

TEST(Amfi, RevealAndEnableDeveloperMode) {
  FakeIosRig rig("amfi");
  auto spec = fakes::ios16_developer_mode_off_phone();
  spec.passcode_set = true;
  auto phone = rig.add_phone(spec);
  auto lockdown = lockdown::create_using_usbmux(spec.udid, "USB", rig.options());
  services::Amfi amfi(*lockdown);
  amfi.reveal_developer_mode_option_in_ui();
  EXPECT_EQ(kind_of([&] { amfi.enable_developer_mode(); }), "DeveloperModeError");
  // Reveal sends action 0 and enable sends action 1. The refusal comes from the phone's answer, so
  // the second action is recorded although the call throws.
  EXPECT_EQ(phone->amfi_actions(), (std::vector<std::uint64_t>{0, 1}));
}

TEST(PowerAssertion, CreateSendsTheAssertionAndKeepsTheConnection) {
  FakeIosRig rig("assertion");
  auto phone = rig.add_phone(fakes::ios16_phone());
  auto lockdown = lockdown::create_using_usbmux(phone->spec().udid, "USB", rig.options());
  services::PowerAssertion pa(*lockdown);
  EXPECT_FALSE(pa.active());
  pa.create("PreventUserIdleSystemSleep", "Zelvor", 60s, "keeps the location");
  pa.create("PreventUserIdleSystemSleep", "Zelvor", 60s);
  EXPECT_TRUE(pa.active());
  // The assertions are read without waiting, so the test relies on create returning only after the
  // phone has recorded the request.
  auto got = phone->assertions();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].get_string("CommandKey"), "CommandCreateAssertion");
  EXPECT_EQ(got[0].get_string("AssertionTypeKey"), "PreventUserIdleSystemSleep");
  EXPECT_EQ(got[0].get_string("AssertionNameKey"), "Zelvor");
  EXPECT_EQ(got[0].get_integer("AssertionTimeoutKey"), 60u);
  EXPECT_EQ(got[0].get_string("AssertionDetailKey"), "keeps the location");
  // With no detail given the key is left out altogether, not sent as empty text.
  EXPECT_FALSE(got[1].has("AssertionDetailKey"));
  pa.release();
  EXPECT_FALSE(pa.active());
}
