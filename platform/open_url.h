#pragma once
#include <string>

namespace zelvor::platform {

// Opens a web address with the user's default browser (the system's default handler for web
// addresses); the outcome is not looked at and nothing fails.
void open_url(const std::string& url);

}  // namespace zelvor::platform
