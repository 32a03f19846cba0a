#pragma once
// One variable of this process's environment. A variable that is set but empty is told apart from one that
// is not set: on Windows the C runtime's copy of the environment cannot hold an empty value, so it is read
// from the system's.
#include <optional>
#include <string>

namespace zelvor::platform {

std::optional<std::string> environment_variable(const std::string& name);

}  // namespace zelvor::platform
