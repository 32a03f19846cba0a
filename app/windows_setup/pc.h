#pragma once
// The PC as the prerequisite checks and repairs see it: outside programs, the environment, files, time, the
// elevation prompt and the download of Apple's installer. Every piece is replaceable, so that tests script a
// whole Windows PC on any system and the Linux build runs the same code with its own counterparts.
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/links/device_record.h"

namespace zelvor::windows_setup {

#ifdef _WIN32
inline constexpr bool ON_WINDOWS = true;
#else
inline constexpr bool ON_WINDOWS = false;
#endif

// One run of an outside program.
struct Command {
  std::vector<std::string> argv;  // the program first, by its full path
  std::chrono::seconds limit{300};
  bool with_errors = true;  // standard error joins the output; false: only standard output is read
};

// The one way this folder runs outside programs: the program's output as text, or none when it could not be
// started or ran over its limit (it is then ended). The exit status is never looked at.
using Runner = std::function<std::optional<std::string>(const Command& command)>;

// Writes the body of `url` to `sink` piece by piece. Fails with an error whose kind names what went wrong
// (ConnectionError, TimeoutError, HTTPError for an error status); a failure of `sink` passes through.
using Downloader =
    std::function<void(const std::string& url, const std::function<void(std::string_view bytes)>& sink)>;

// Starts `file` with the parameter line `parameters` through the system's elevation prompt, hidden, and
// waits for it at most `wait`: its exit code (259 when it still runs), or none when the user said No or the
// start failed.
using Elevator = std::function<std::optional<std::uint32_t>(
    const std::filesystem::path& file, const std::string& parameters, std::chrono::seconds wait)>;

// Folders of the system as the system names them: never from the environment, which an elevated process
// takes from the user's profile.
struct SystemFolders {
  std::filesystem::path system;         // System32 (/usr/bin on POSIX)
  std::filesystem::path windows;        // the Windows folder
  std::filesystem::path program_data;   // ProgramData (/var/lib on POSIX)
  std::filesystem::path program_files;  // the 64-bit Program Files (none on POSIX)
};

// The signature of a file as the system judged it: "Valid" or another status, and the subject of the
// signer's certificate as the system writes a distinguished name.
struct Signature {
  std::string status, subject;
};

// A file opened so that nobody can write to, rename or delete it while this lives.
using HeldFile = std::shared_ptr<void>;

struct Pc {
  // Which set of checks applies: Windows services and profiles, or their Linux counterparts (usbmuxd, avahi).
  bool windows = ON_WINDOWS;
  Runner run;
  // An environment variable; none when it is not set. It comes from the user's profile, also in an elevated
  // process: no folder or program is taken from it.
  std::function<std::optional<std::string>(const std::string& name)> env;
  SystemFolders folders;
  // Makes `folder` when it is missing, only administrators may change it then; true when it is such a folder
  // (a real folder, not a link, owned by the administrators, that nobody else may change).
  std::function<bool(const std::filesystem::path& folder)> admin_folder;
  // True when `path` is an existing folder or file, not a link, owned by the administrators, the system or
  // the installer service, that nobody else may change. Nothing is made.
  std::function<bool(const std::filesystem::path& path)> admin_owned;
  // The names of what `folder` holds, in no particular order; none when it cannot be read.
  std::function<std::vector<std::string>(const std::filesystem::path& folder)> list_folder;
  // `file` held against writes (null when it cannot be opened), and its signature checked in this process.
  std::function<HeldFile(const std::filesystem::path& file)> hold;
  std::function<Signature(const std::filesystem::path& file)> signature;
  std::function<bool(const std::filesystem::path& file)> exists;
  // The full path of a program found on the search path (with the system's executable extensions), or "".
  std::function<std::string(const std::string& name)> which;
  std::function<void(std::chrono::milliseconds)> sleep;
  // One line on the process's output (the log file of the elevated task and the installer set-up).
  std::function<void(const std::string& line)> say;
  // The user's default browser; the outcome is not looked at.
  std::function<void(const std::string& url)> open_url;
  Elevator elevate;
  // The program's own executable as the operating system names it (never argument 0); empty when unknown.
  std::filesystem::path self;

  // Apple's installer package: where it is downloaded from, in order, and how.
  std::vector<std::string> msi_urls;
  Downloader download;

  // What the health table reads besides the services: the number of devices that Apple's device service
  // lists now (none when it cannot be asked), the path of adb (none while it is missing), and one full device
  // scan.
  std::function<std::optional<std::size_t>()> apple_devices;
  std::function<std::optional<std::string>()> adb_path;
  std::function<std::vector<links::DeviceRecord>()> scan;
};

// The running program's PC: real child processes, environment, files, sleep, standard output, browser and
// elevation. The installer download and the health sources are left for the application to fill in.
Pc default_pc();

// Runs programs as child processes without a console window, standard input closed, output captured.
Runner process_runner();

// The program's output (with standard error) as one text; the empty text when it did not run.
std::string quiet_run(const Pc& pc, const std::vector<std::string>& command,
                      std::chrono::seconds timeout = std::chrono::seconds(300));

// The full path of one of the system's programs (sc, msiexec, powershell; pidof on POSIX) in the system
// folder: never one found on the search path, which the user controls.
std::string system_program(const Pc& pc, const std::string& name);

// Pc::list_folder of this system: the names (UTF-8) of the entries of `folder`.
std::vector<std::string> folder_names(const std::filesystem::path& folder);

// Paths and UTF-8 text (every text of this folder is UTF-8, whatever the system's own code page).
std::filesystem::path path_from_utf8(const std::string& text);
std::string utf8_of_path(const std::filesystem::path& path);

// The system's console text (the OEM code page on Windows) as UTF-8; unchanged elsewhere.
std::string console_text_to_utf8(const std::string& bytes);

// The platform halves (posix/os.cpp, windows/os.cpp).
// An environment variable of this process, or none.
std::optional<std::string> env_value(const std::string& name);
// A file made new for writing in binary, never an existing one; fails with the system's error.
std::FILE* open_new_file(const std::filesystem::path& file);
// Pc::admin_folder, Pc::hold and Pc::signature of this system (WinVerifyTrust on Windows; on POSIX no file
// is signed).
bool admin_only_folder(const std::filesystem::path& folder);
bool admin_owned(const std::filesystem::path& path);
HeldFile hold_file(const std::filesystem::path& file);
Signature file_signature(const std::filesystem::path& file);
// The elevation: ShellExecuteEx with "runas" on Windows; elsewhere none (no prompt).
std::optional<std::uint32_t> elevate_and_wait(const std::filesystem::path& file,
                                              const std::string& parameters, std::chrono::seconds wait);

}  // namespace zelvor::windows_setup
