#pragma once
// Single instance per user (running.json in the data folder) and the app window.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zelvor {

// "http://127.0.0.1:" + port + "/?k=" + token.
std::string page_address(std::uint16_t port, const std::string& token);

// Writes running.json ({"port", "token"} on one line) into `data_dir`, creating the folder owner-only
// (0700 on POSIX) and the file 0600. File-system failures are ignored.
void write_running(const std::filesystem::path& data_dir, std::uint16_t port, const std::string& token);
// Deletes running.json only when it still holds this port and token: a later instance may have
// replaced it, and its record must stay. Failures (a missing file included) are ignored.
void delete_running_if_own(const std::filesystem::path& data_dir, std::uint16_t port,
                           const std::string& token);

// The page address of an instance that runs and answers its page request with 200 within `limit`;
// none on any error.
std::optional<std::string> running_elsewhere(const std::filesystem::path& data_dir,
                                             std::chrono::milliseconds limit = std::chrono::seconds(3));

// Asks the instance that running.json in `data_dir` names to quit, as the page's Quit does (the phones get
// their real location back), and waits at most `limit` until its page no longer answers. True when no
// instance answers any more (none was running included); `say` gets the lines for the user.
bool quit_running(const std::filesystem::path& data_dir, std::chrono::milliseconds limit,
                  const std::function<void(const std::string&)>& say);

// The browser command line for the app window: `browser`, then the six app-mode arguments.
std::vector<std::string> browser_command(const std::string& browser, const std::string& url,
                                         const std::filesystem::path& profile);

// Browser candidates in order. On Windows: Edge, then Chrome, each below "ProgramFiles(x86)",
// "ProgramFiles" and "LocalAppData" (unset or empty roots skipped), kept when the file exists. On other
// systems: chromium, google-chrome, microsoft-edge as found on PATH. `read_env` reads the environment.
std::vector<std::string> browser_candidates(
    const std::function<std::optional<std::string>(const std::string&)>& read_env);

// Opens the page in an app window with a private profile ("window" in `data_dir`), started visible;
// falls back to the default browser when no candidate starts. Returns at once.
void open_window(const std::string& url, const std::filesystem::path& data_dir);

}  // namespace zelvor
