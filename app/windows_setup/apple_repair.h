#pragma once
// Makes Apple's device service and Bonjour run: the package manager (winget) first, then for the device
// service a downloaded installer package, accepted only with Apple's valid signature, checked in this
// process. Runs with administrator rights, in the elevated job "repair-apple" or in the installer's set-up
// hook
// ("--setup-prereqs"); the page's Install button asks for the elevated job.
// Nothing the user's account can change takes part: winget only from its package folder below Program Files,
// which the system owns (never the user's WindowsApps alias nor the search path), the system's programs by
// their full path, the package and the marker in a folder only administrators can change.
//
// The marker file: what this program installed itself, for the uninstaller, which offers only those parts
// for removal. Path: Zelvor\apple-installed.json in the ProgramData folder as the system names it; the
// folder is used only when administrators alone can change it (the installer makes it so).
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
// The package manager's names of Apple's two parts.
inline constexpr const char* WINGET_APPLE_ID = "Apple.AppleMobileDeviceSupport";
inline constexpr const char* WINGET_BONJOUR_ID = "Apple.Bonjour";
// The package that carries winget: its folders below Program Files\WindowsApps are named
// <WINGET_PACKAGE>_<version>_<architecture>__<WINGET_PUBLISHER>.
inline constexpr const char* WINGET_PACKAGE = "Microsoft.DesktopAppInstaller";
inline constexpr const char* WINGET_PUBLISHER = "8wekyb3d8bbwe";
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
// The full path of winget.exe in the newest package folder of winget below Program Files\WindowsApps whose
// folder and program only the system and administrators can change (Pc::admin_owned); "" when there is none.
// A refused one is named on the output and the next older one tried.
std::string system_winget(const Pc& pc);
// Of `names` (the entries of WindowsApps), the package folders of winget for x64 or arm64 with a version of
// four numbers, newest first (versions compared number by number).
std::vector<std::string> winget_packages_newest_first(const std::vector<std::string>& names);
// Up to `passes` passes of: service state ("ok" ends it), a start command when stopped, one second of sleep.
bool wait_for_service(const Pc& pc, int passes = 40);
// A downloaded package that passed the signature test, held against writes until `held` is let go; none
// when no address gave one.
struct ApplePackage {
  std::filesystem::path file;
  HeldFile held;
};
std::optional<ApplePackage> download_apple_msi(const Pc& pc);
// Merges the values into the marker file; every failure is swallowed.
void apple_marker(const Pc& pc, const std::vector<std::pair<std::string, bool>>& values);
// The page's Install button: at most one permission prompt; the sentence for the page.
std::string install_driver(const Pc& pc);

// Where things lie: the program's folder below ProgramData (downloaded packages) and the marker file.
std::filesystem::path package_folder(const Pc& pc);
std::filesystem::path marker_path(const Pc& pc);
// That folder, made when missing; none (with a line on the output) when administrators are not the only
// ones who can change it.
std::optional<std::filesystem::path> admin_folder(const Pc& pc);

// The fields of a distinguished name as the system writes it ("CN=Apple Inc., O=Apple Inc., C=US"; a value
// holding a separator is in double quotes, with a quote inside written twice), in order. None when the text
// is not a distinguished name.
std::optional<std::vector<std::pair<std::string, std::string>>> subject_fields(const std::string& subject);
// Status "Valid" and exactly one organisation field, whose value is exactly "Apple Inc.".
bool signed_by_apple(const Signature& signature);

}  // namespace zelvor::windows_setup
