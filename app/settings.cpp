#include "app/settings.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/paths.h"

namespace zelvor {

std::string make_token() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw runtime_error("The system's random source failed.");
  unsigned char text[4 * sizeof bytes / 3 + 1];
  int n = EVP_EncodeBlock(text, bytes, sizeof bytes);
  std::string token(reinterpret_cast<char*>(text), static_cast<size_t>(n));
  for (char& c : token) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  token.erase(std::remove(token.begin(), token.end(), '='), token.end());
  return token;
}

bool has_argument(const std::vector<std::string>& args, const std::string& text) {
  return args.size() > 1 && std::find(args.begin() + 1, args.end(), text) != args.end();
}

ProcessSettings process_setup(const std::vector<std::string>& args, const SetupOptions& options) {
  ProcessSettings s;
  s.compiled = options.compiled;
  // The executable's own path comes from the operating system, not from argument 0: a relative argument 0
  // could name another file, which would then be started as a worker or an elevated task.
  s.here = options.here ? *options.here : platform::executable_path().parent_path();
  s.data_dir = platform::data_folder();
  // NO_WINDOW and the hidden-window rule live in platform::Child::start, which every child passes through,
  // so they are in force before anything can start a child.
  s.token = make_token();
  s.auto_quit = !has_argument(args, "--no-window");
  return s;
}

}  // namespace zelvor
