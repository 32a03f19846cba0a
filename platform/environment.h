#pragma once
// One variable of this process's environment. A variable that is set but empty is told apart from one that
// is not set: on Windows the C runtime's copy of the environment cannot hold an empty value, so it is read
// from the system's.
#include <optional>
#include <string>

namespace zelvor::platform {

std::optional<std::string> environment_variable(const std::string& name);

// A test entry in seconds: its value when it is a decimal number above 0 and at most `limit`; none when it
// is not set, empty or anything else (the normal time then applies).
std::optional<double> test_seconds(const std::string& name, double limit);

}  // namespace zelvor::platform
