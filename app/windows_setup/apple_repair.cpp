/*
 * Brings Apple's device service to a running state and reports whether that worked. The unelevated
 * side has an elevated copy of the program do the repair and then looks at the service state
 * itself. The elevated side starts a service that is there, or installs a missing one, first
 * through winget and then from a downloaded package. That package is held, checked and installed
 * in one unbroken sequence. What the started programs return is dropped; each step asks for the
 * driver state again, so the state alone steers the flow.
 */
#include "app/windows_setup/apple_repair.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include "app/windows_setup/admin_task.h"
#include "app/windows_setup/powershell.h"
#include "app/windows_setup/services.h"
#include "platform/json_text.h"
#include "platform/text.h"
#include "platform/error.h"
#include "platform/outside_json.h"
#include "platform/paths.h"

namespace zelvor::windows_setup {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

using std::chrono::seconds;

// sc only requests the start and returns before the service is up, so callers have to poll
// driver_state afterwards.
void start_service(const Pc& pc) {
  quiet_run(pc, {system_program(pc, "sc"), "start", APPLE_SERVICE}, seconds(30));
}

// The exact match (-e) keeps winget from taking a package with a similar id. The accept flags
// answer agreement questions that nobody is there to answer.
std::vector<std::string> winget_install(const std::string& winget, const char* id) {
  return {winget,
          "install",
          "-e",
          "--id",
          id,
          "--silent",
          "--accept-package-agreements",
          "--accept-source-agreements"};
}

// The version of a package folder of winget for a supported architecture, or none.
std::optional<std::array<unsigned, 4>> winget_package_version(const std::string& name) {
  std::string prefix = std::string(WINGET_PACKAGE) + "_", suffix = std::string("__") + WINGET_PUBLISHER;
  // The length test comes first: it leaves at least one character between prefix and suffix, so
  // the two cannot overlap and the subtraction below cannot wrap.
  if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return std::nullopt;
  std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  // The split is at the first underscore, so a further one stays in the architecture and the name
  // is refused.
  size_t bar = middle.find('_');
  if (bar == std::string::npos) return std::nullopt;
  std::string version = middle.substr(0, bar), arch = middle.substr(bar + 1);
  if (arch != "x64" && arch != "arm64") return std::nullopt;
  std::array<unsigned, 4> parts{};
  size_t i = 0;
  for (size_t k = 0; k < parts.size(); ++k) {
    size_t start = i;
    unsigned value = 0;
    // At most five digits are read, which keeps the value far from overflow. A sixth digit then
    // stands where a dot or the end is expected, and the name is refused.
    while (i < version.size() && version[i] >= '0' && version[i] <= '9' && i - start < 5)
      value = value * 10 + static_cast<unsigned>(version[i++] - '0');
    if (i == start || value > 65535) return std::nullopt;
    parts[k] = value;
    if (k + 1 < parts.size()) {
      if (i >= version.size() || version[i] != '.') return std::nullopt;
      ++i;
    }
  }
  // Refuses anything after the fourth number, such as "1.2.3.4.5".
  if (i != version.size()) return std::nullopt;
  return parts;
}

// The error code overload does not throw on a failed removal, so download_one can call this while
// handling another error.
void remove_quietly(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
}

// A new, empty package file "Zelvor-<random>.msi" in `folder`, never an existing one.
std::pair<fs::path, std::FILE*> new_package_file(const fs::path& folder) {
  // Each try draws eight fresh bytes, written as 16 hex digits. A name already taken is tried
  // again up to 20 times; any other error ends the loop at once. The caller gets the open handle
  // and must close it.
  for (int attempt = 0;; ++attempt) {
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
      throw Error(Kind::OSError, "The system's random source failed.");
    static constexpr char hex[] = "0123456789abcdef";
    std::string part;
    for (unsigned char b : bytes) {
      part += hex[b >> 4];
      part += hex[b & 15];
    }
    fs::path file = folder / ("Zelvor-" + part + ".msi");
    try {
      return {file, open_new_file(file)};
    } catch (const Error& e) {
      if (e.kind() != Kind::FileExistsError || attempt >= 20) throw;
    }
  }
}

// Downloads `url` into a new package file; its path, or the failure (the file is then gone again).
fs::path download_one(const Pc& pc, const fs::path& folder, const std::string& url) {
  auto [file, handle] = new_package_file(folder);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(handle, std::fclose);
  try {
    // Thrown inside the try so that the empty file just created is removed again.
    if (!pc.download) throw runtime_error("This build cannot download Apple's installer.");
    pc.download(url, [&](std::string_view bytes) {
      if (std::fwrite(bytes.data(), 1, bytes.size(), out.get()) != bytes.size())
        throw Error(Kind::OSError, "Cannot write the downloaded package.");
    });
    // Buffered bytes may reach the disk only at the close, so its result counts as well. Releasing
    // first keeps the handle from being closed twice.
    if (std::fclose(out.release()) != 0) throw Error(Kind::OSError, "Cannot write the downloaded package.");
  } catch (...) {
    // Closes the file before it is removed, since Windows may refuse to delete an open one; after
    // a failed close above there is nothing left to do here.
    out.reset();
    remove_quietly(file);
    throw;
  }
  return file;
}

// The package held against writes from here to the end of its install, and its signature checked in this
// process on what is held: no second program reads the file by its name in between.
std::optional<ApplePackage> accepted(const Pc& pc, const fs::path& file) {
  if (!pc.hold || !pc.signature) return std::nullopt;
  HeldFile held = pc.hold(file);
  if (!held) return std::nullopt;
  std::error_code ec;
  std::uintmax_t size = fs::file_size(file, ec);
  // The signature is read only for a file above the minimum size.
  if (ec || size <= MIN_PACKAGE_BYTES || !signed_by_apple(pc.signature(file))) return std::nullopt;
  return ApplePackage{file, std::move(held)};
}

}  // namespace

std::vector<std::string> winget_packages_newest_first(const std::vector<std::string>& names) {
  std::vector<std::pair<std::array<unsigned, 4>, std::string>> found;
  for (const auto& name : names)
    if (auto version = winget_package_version(name)) found.emplace_back(*version, name);
  // Newest first; one version for two architectures in the order of their names, the same on every run.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

// Empty when no folder qualifies; a newer version that fails a check gives way to the next older
// one.
std::string system_winget(const Pc& pc) {
  if (pc.folders.program_files.empty() || !pc.list_folder || !pc.admin_owned) return "";
  fs::path apps = pc.folders.program_files / "WindowsApps";
  for (const auto& name : winget_packages_newest_first(pc.list_folder(apps))) {
    fs::path folder = apps / path_from_utf8(name);
    fs::path program = folder / "winget.exe";
    // Without an exists callback the program counts as present, and the ownership checks decide.
    if (pc.exists && !pc.exists(program)) continue;
    // Only the system can change what it installs there: a folder or program that someone else can change
    // (or a link) is not the system's.
    if (pc.admin_owned(folder) && pc.admin_owned(program)) return utf8_of_path(program);
    pc.say("Not using " + utf8_of_path(program) + ": only administrators may be able to change it.");
  }
  return "";
}

std::optional<fs::path> admin_folder(const Pc& pc) {
  if (pc.folders.program_data.empty()) return std::nullopt;
  fs::path folder = pc.folders.program_data / "Zelvor";
  if (pc.admin_folder && pc.admin_folder(folder)) return folder;
  pc.say("Not using " + utf8_of_path(folder) + ": only administrators may be able to change it.");
  return std::nullopt;
}

// Builds the path without checking it; code that writes there goes through admin_folder.
fs::path package_folder(const Pc& pc) { return pc.folders.program_data / "Zelvor"; }

// apple_marker puts the same file name together on its own, so the two must change together.
fs::path marker_path(const Pc& pc) { return pc.folders.program_data / "Zelvor" / "apple-installed.json"; }

// Gives the fields in their order, repeated keys included: CN="A, B", O=C becomes (CN; A, B) and
// (O; C). A malformed text gives none instead of a partial list, because signed_by_apple counts
// the O fields.
std::optional<std::vector<std::pair<std::string, std::string>>> subject_fields(const std::string& subject) {
  std::vector<std::pair<std::string, std::string>> fields;
  size_t i = 0, n = subject.size();
  auto skip_blanks = [&] {
    while (i < n && subject[i] == ' ') ++i;
  };
  skip_blanks();
  if (i == n) return std::nullopt;
  while (i < n) {
    skip_blanks();
    size_t eq = subject.find('=', i);
    if (eq == std::string::npos) return std::nullopt;
    std::string key(strip_space(std::string_view(subject).substr(i, eq - i)));
    // Catches an unquoted comma inside a value: in "CN=A, B, O=C" the second key would read "B,
    // O".
    if (key.empty() || key.find_first_of(",+\"") != std::string::npos) return std::nullopt;
    i = eq + 1;
    skip_blanks();
    std::string value;
    if (i < n && subject[i] == '"') {
      ++i;
      for (;;) {
        if (i >= n) return std::nullopt;  // no closing quote
        // Inside quotes a doubled quote stands for one quote character; a single one ends the
        // value.
        if (subject[i] == '"') {
          if (i + 1 < n && subject[i + 1] == '"') {
            value += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        value += subject[i++];
      }
      skip_blanks();
      // After the closing quote only a separator or the end may follow.
      if (i < n && subject[i] != ',' && subject[i] != '+' && subject[i] != ';') return std::nullopt;
    } else {
      size_t end = subject.find_first_of(",+;\"", i);
      if (end == std::string::npos) end = n;
      // A quote in the middle of an unquoted value makes the whole subject unreadable.
      if (end < n && subject[end] == '"') return std::nullopt;
      value = std::string(strip_space(std::string_view(subject).substr(i, end - i)));
      i = end;
    }
    fields.emplace_back(key, value);
    if (i < n) {
      ++i;                              // the separator
      if (i >= n) return std::nullopt;  // a separator with nothing after it
    }
  }
  return fields;
}

// Needs the status "Valid" and exactly one O field, equal to the expected name byte for byte. With
// a second O the subject is refused, whichever of them matches.
bool signed_by_apple(const Signature& signature) {
  if (signature.status != "Valid") return false;
  auto fields = subject_fields(signature.subject);
  if (!fields) return false;
  int organisations = 0;
  bool apple = false;
  for (const auto& [key, value] : *fields) {
    if (key != "O") continue;
    ++organisations;
    apple = value == APPLE_ORGANISATION;
  }
  return organisations == 1 && apple;
}

// Tries the addresses in order and returns the first package accepted. The caller then owns both
// the hold and the file, and has to release the one and delete the other.
std::optional<ApplePackage> download_apple_msi(const Pc& pc) {
  auto folder = admin_folder(pc);
  if (!folder) return std::nullopt;
  for (const auto& url : pc.msi_urls) {
    fs::path file;
    try {
      file = download_one(pc, *folder, url);
    } catch (const std::exception& e) {
      // Only the kind of error is printed, and the next address still gets its turn.
      pc.say("Apple download failed: " + kind_name(e));
      continue;
    }
    if (auto package = accepted(pc, file)) return package;
    remove_quietly(file);
  }
  return std::nullopt;
}

// Merges the values into the existing marker: {"amds": true} followed by {"bonjour": true} leaves
// both keys in the file.
void apple_marker(const Pc& pc, const std::vector<std::pair<std::string, bool>>& values) {
  try {
    auto folder = admin_folder(pc);
    if (!folder) return;
    fs::path file = *folder / "apple-installed.json";
    ojson object = ojson::object();
    if (fs::exists(file)) {
      std::ifstream in(file, std::ios::binary);
      if (!in) return;
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.good() && !in.eof()) return;
      // Text that is not UTF-8 JSON of one object (a byte-order mark included) is left as it is.
      auto points = utf8_code_points(text);
      if (!points || (!points->empty() && (*points)[0] == 0xFEFF)) return;
      object = parse_outside_ordered_json(text);
      if (!object.is_object()) return;
    }
    for (const auto& [key, value] : values) object[key] = value;
    fs::path tmp = file;
    tmp += ".tmp";
    // A new file, never one that is there already: a link at that name would send the text elsewhere. A
    // leftover (a link included) is removed itself, once.
    std::FILE* handle = nullptr;
    // Two tries at most: the first may meet a leftover, and a second failure gives up.
    for (int attempt = 0; !handle; ++attempt) {
      try {
        handle = open_new_file(tmp);
      } catch (const Error& e) {
        if (e.kind() != Kind::FileExistsError || attempt > 0) return;
        std::error_code ec;
        fs::remove(tmp, ec);
        if (ec) return;
      }
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(handle, std::fclose);
    std::string text = json_text(object);
    bool written = std::fwrite(text.data(), 1, text.size(), out.get()) == text.size();
    // The close stands first in the condition so that it also runs after a short write.
    if (std::fclose(out.release()) != 0 || !written) {
      remove_quietly(tmp);
      return;
    }
    // The marker itself is not touched before the new text is completely written and closed, so an
    // earlier failure leaves the old one in place.
    platform::replace_file(tmp, file);
  } catch (...) {
    // The repair's result never depends on the marker.
  }
}

// Checks, then sleeps a second, once per pass; 30 passes mean up to 31 checks, the last after the
// final sleep. A service seen stopped is started again on each pass, which can stretch the wait
// beyond one second per pass.
bool wait_for_service(const Pc& pc, int passes) {
  for (int i = 0; i < passes; ++i) {
    std::string state = driver_state(pc);
    if (state == "ok") return true;
    if (state == "stopped") start_service(pc);
    pc.sleep(std::chrono::seconds(1));
  }
  return driver_ok(pc);
}

// Apart from Windows this only reports the state. On Windows it expects to run elevated, as the
// "repair-apple" job does.
bool repair_apple(const Pc& pc) {
  if (!pc.windows) {
    if (driver_ok(pc)) return true;
    pc.say(DRIVER_FOR_WINDOWS);
    return false;
  }
  std::string first = driver_state(pc);
  if (first == "ok") return true;
  // Only the system's own winget runs with administrator rights: the user's alias and the search path are
  // the user's to change.
  std::string winget = system_winget(pc);
  if (first == "missing") {
    if (!winget.empty()) {
      quiet_run(pc, winget_install(winget, WINGET_APPLE_ID), seconds(600));
      wait_for_service(pc, 30);
    }
    if (!driver_ok(pc)) {
      if (auto msi = download_apple_msi(pc)) {
        quiet_run(pc,
                  {system_program(pc, "msiexec"), "/i", utf8_of_path(msi->file), "/qn", "/norestart",
                   "INSTALL_DRIVERS=1"},
                  seconds(600));
        // The hold goes first so that it cannot stand in the way of the deletion.
        msi->held.reset();
        remove_quietly(msi->file);
        wait_for_service(pc, 40);
      }
    }
    // Reached only when the service was missing at the start, so the marker records an
    // installation and not a mere start.
    if (driver_ok(pc)) apple_marker(pc, {{"amds", true}});
  } else {
    // Covers every state other than "ok" and "missing". The direct call makes sure of one start
    // attempt even where the state is not "stopped", the only one wait_for_service acts on.
    start_service(pc);
    wait_for_service(pc, 20);
  }
  // Bonjour comes only through winget.
  if (driver_ok(pc) && !winget.empty() && !bonjour_ok(pc)) {
    // A failed Bonjour installation leaves the result alone, which depends on the device service
    // only.
    quiet_run(pc, winget_install(winget, WINGET_BONJOUR_ID), seconds(300));
    if (bonjour_ok(pc)) apple_marker(pc, {{"bonjour", true}});
  }
  return driver_ok(pc);
}

// Returns the sentence for the user. No permission is reported only when the elevated job did not
// start; one that outlasts the 1200 seconds gives a code and is judged by the service state like
// the others.
std::string install_driver(const Pc& pc) {
  if (!pc.windows) return DRIVER_FOR_WINDOWS;
  if (driver_ok(pc)) return DRIVER_ALREADY;
  // The job's exit code is not used: the service state alone decides.
  if (!run_admin_task(pc, "repair-apple", {}, seconds(1200))) return DRIVER_NO_PERMISSION;
  pc.sleep(std::chrono::seconds(1));
  if (driver_ok(pc)) return DRIVER_READY;
  pc.open_url(APPLE_HELP);
  return DRIVER_FAILED;
}

}  // namespace zelvor::windows_setup
