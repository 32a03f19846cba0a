#pragma once
// Process-wide objects of the application. process_setup() makes them once, on the main thread, before any
// other thread starts; they are never destroyed, so daemon threads may use them until the process ends.
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zelvor {

inline constexpr const char* VERSION = "2.2";

// The local HTTP server as the window application and whoever stops it see it.
class Server {
 public:
  virtual ~Server() = default;
  // The port the system picked when the server was bound.
  virtual int port() const = 0;
  // Serves until shutdown(); runs on the server thread.
  virtual void serve_forever() = 0;
  // Ends serve_forever() and waits until it has ended. Harmless when repeated, from any thread.
  virtual void shutdown() = 0;
  // Releases the listening socket.
  virtual void close() = 0;
};

// True in the installed executable (the zelvor program itself); false when the application code runs inside
// another program (a development or test run).
extern bool COMPILED;
// The folder of the executable, where the page file and the place list lie.
extern std::filesystem::path HERE;
// The user's home folder joined with ".brimsel"; the set-up does not create it.
extern std::filesystem::path DATA_DIR;
// 24 random bytes in URL-safe Base64 without "=": 32 characters, new in every process.
extern std::string TOKEN;
// False when "--no-window" is among the arguments: the idle quit never ends such a run.
extern bool AUTO_QUIT;

struct SetupOptions {
  bool compiled = false;
  // Where the program's files lie when that is not the executable's folder (development and test runs).
  std::optional<std::filesystem::path> here;
};

// Makes the process-wide objects in their fixed order. `args` is the whole command line, program path first.
void process_setup(const std::vector<std::string>& args, const SetupOptions& options);

// A new token: 24 bytes from the system's secure random source, URL-safe Base64 without padding.
std::string make_token();

// Wall-clock seconds since the epoch, with fractions.
double wall_seconds();

// True when `text` is one of the arguments after the program path (exact, any position).
bool has_argument(const std::vector<std::string>& args, const std::string& text);

}  // namespace zelvor
