#pragma once
// What a process of the application knows about itself from its start: made once by process_setup() and
// handed as a value to the pieces that need it.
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
  // Asks serve_forever() to end and returns at once (the caller may be one of the server's own request
  // handlers). Harmless when repeated, from any thread, also before serve_forever() started.
  virtual void shutdown() = 0;
  // Releases the listening socket.
  virtual void close() = 0;
};

struct ProcessSettings {
  // True in the installed executable (the zelvor program itself); false when the application code runs
  // inside another program (a development or test run).
  bool compiled = false;
  // The folder of the executable, where the page file and the place list lie.
  std::filesystem::path here;
  // The user's home folder joined with ".brimsel"; the set-up does not create it.
  std::filesystem::path data_dir;
  // The page token: 24 random bytes in URL-safe Base64 without "=", 32 characters, new in every process.
  std::string token;
  // False when "--no-window" is among the arguments: then no window opens, no running.json is written and
  // the idle quit never ends the run.
  bool auto_quit = true;
};

struct SetupOptions {
  bool compiled = false;
  // Where the program's files lie when that is not the executable's folder (development and test runs).
  std::optional<std::filesystem::path> here;
};

// The settings of this process, made in their fixed order (a new token each call). `args` is the whole
// command line, program path first.
ProcessSettings process_setup(const std::vector<std::string>& args, const SetupOptions& options);

// A new token: 24 bytes from the system's secure random source, URL-safe Base64 without padding.
std::string make_token();

// True when `text` is one of the arguments after the program path (exact, any position).
bool has_argument(const std::vector<std::string>& args, const std::string& text);

}  // namespace zelvor
