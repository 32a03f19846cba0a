#pragma once
// Makes Apple's device service (and, for Wi-Fi search, Bonjour) run: the package manager first; for the
// device service a downloaded installer package follows, accepted only with Apple's valid signature. Runs
// with administrator rights, in the elevated job "repair-apple" or in the installer's set-up hook
// ("--setup-prereqs"); the page's Install button asks for the elevated job.
//
// The marker file: what this program installed itself, for the uninstaller, which offers only those parts
// for removal. Path: %ProgramData%\Zelvor\apple-installed.json (C:\ProgramData when ProgramData is not set).
// Content: one JSON object in UTF-8 on one line, members separated by ", " and written "key": value, e.g.
//   {"amds": true, "bonjour": true}
// Keys: "amds" true: Apple Mobile Device Support was installed by the program; "bonjour" true: Bonjour was.
// A key that is missing means the program did not install that part. The program only ever adds keys
// (existing keys keep their value and place) and never removes the file; it never reads it except to merge.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/windows_setup/pc.h"

namespace zelvor::windows_setup {

// Where Apple's 64-bit Apple Mobile Device Support package is downloaded from, tried in order (a setting).
inline const std::vector<std::string> APPLE_MSI_URLS = {
    "https://secure-appldnld.apple.com/itunes12/AppleMobileDeviceSupport64.msi"};
// Apple's help page on installing the Apple Devices app on Windows (a setting).
inline constexpr const char* APPLE_HELP = "https://support.apple.com/guide/devices-windows/welcome/windows";
inline constexpr const char* WINGET_APPLE_ID = "Apple.AppleMobileDeviceSupport";
inline constexpr const char* WINGET_BONJOUR_ID = "Apple.Bonjour";
// A package must be larger than this many bytes.
inline constexpr std::uintmax_t MIN_PACKAGE_BYTES = 1'000'000;
// The signer's organisation that a package must carry, exactly.
inline constexpr const char* APPLE_ORGANISATION = "Apple Inc.";

inline constexpr const char* DRIVER_ALREADY = "iPhone support is already installed.";
inline constexpr const char* DRIVER_NO_PERMISSION =
    "Windows did not give permission. Press Install iPhone support again and choose Yes.";
inline constexpr const char* DRIVER_READY = "iPhone support is ready.";
inline constexpr const char* DRIVER_FAILED =
    "Could not install it automatically. Open the Microsoft Store, search Apple Devices, press Get (free), "
    "then "
    "come back. Apple's page just opened.";
inline constexpr const char* DRIVER_FOR_WINDOWS =
    "Installing Apple's components is for Windows. On Linux, iPhones on USB need usbmuxd and the Wi-Fi "
    "search "
    "needs avahi-daemon: install them with the system's package manager (usbmuxd starts when an iPhone is "
    "plugged in).";

// Apple's device service runs at the end. On Linux nothing is installed: true when usbmuxd runs, else the
// sentence above is printed and the answer is false.
bool repair_apple(const Pc& pc);
// Up to `passes` passes of: service state ("ok" ends it), a start command when stopped, one second of sleep.
bool wait_for_service(const Pc& pc, int passes = 40);
// A downloaded package that passed the signature test, in the Temp folder of the Windows folder; none when no
// address gave one.
std::optional<std::filesystem::path> download_apple_msi(const Pc& pc);
// Merges the values into the marker file; every failure is swallowed.
void apple_marker(const Pc& pc, const std::vector<std::pair<std::string, bool>>& values);
// The page's Install button: at most one permission prompt; the sentence for the page.
std::string install_driver(const Pc& pc);

// Where things lie: %SystemRoot%\Temp and the marker file.
std::filesystem::path package_folder(const Pc& pc);
std::filesystem::path marker_path(const Pc& pc);

// PowerShell's answer about a package's signature: the status, and the subject of the signer's certificate.
struct Signature {
  std::string status, subject;
};
// Its one line "status|subject" (split at the first "|"; the subject is empty without one).
Signature parse_signature(const std::string& output);
// The fields of a distinguished name as the system writes it ("CN=Apple Inc., O=Apple Inc., C=US"; a value
// holding a separator is in double quotes, with a quote inside written twice), in order. None when the text
// is not a distinguished name.
std::optional<std::vector<std::pair<std::string, std::string>>> subject_fields(const std::string& subject);
// Status "Valid" and exactly one organisation field, whose value is exactly "Apple Inc.".
bool signed_by_apple(const Signature& signature);
// The PowerShell script that asks for the signature of `file` (its path as a single-quoted literal).
std::string signature_script(const std::filesystem::path& file);

}  // namespace zelvor::windows_setup
