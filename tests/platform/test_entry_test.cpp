// Test entries in seconds: what the programs accept from ZELVOR_TEST_* variables.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "tests/fakes/lib/os.h"

namespace {

// Puts one text after another into an environment variable and checks which of them test_seconds,
// with a limit of 60, takes as a number.
TEST(TestSeconds, OnlyANumberAboveZeroUpToTheLimit) {
  const char* name = "ZELVOR_TEST_SECONDS_ENTRY";
  struct Case {
    std::string value;
    std::optional<double> seconds;
  };
  // The limit itself is accepted and zero is not. The whole text must be a decimal number, so a
  // unit, a hexadecimal prefix or a blank at the end gives no value.
  for (const Case& c : std::vector<Case>{
           {"0.5", 0.5},
           {"60", 60.0},
           {"1e1", 10.0},
           {"60.000001", std::nullopt},  // above the limit
           {"0", std::nullopt},
           {"-1", std::nullopt},
           {"", std::nullopt},
           {"nan", std::nullopt},
           {"inf", std::nullopt},
           {"2s", std::nullopt},
           {"0x10", std::nullopt},
           {"1 ", std::nullopt},
       }) {
    setenv(name, c.value.c_str(), 1);
    EXPECT_EQ(zelvor::platform::test_seconds(name, 60), c.seconds) << "'" << c.value << "'";
  }
  unsetenv(name);
  EXPECT_EQ(zelvor::platform::test_seconds(name, 60), std::nullopt);
}

}  // namespace
