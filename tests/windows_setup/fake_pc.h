#pragma once
// A scripted PC for the prerequisite code: every outside program goes through one runner whose answers the
// test gives, and every other piece (environment, files, search path, sleep, output, browser, elevation) is
// recorded. Portable: nothing here touches the real system but a temporary folder.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/windows_setup/windows_setup.h"

namespace zelvor::testing {

// The script inside an -EncodedCommand argument: Base64 of UTF-16LE, back to UTF-8.
inline std::string decode_encoded_command(const std::string& base64) {
  auto bytes = windows_setup::base64_decode(base64);
  if (!bytes || bytes->size() % 2) throw std::runtime_error("not an encoded command");
  std::string out;
  for (size_t i = 0; i < bytes->size(); i += 2) {
    char32_t u = static_cast<unsigned char>((*bytes)[i]) | (static_cast<unsigned char>((*bytes)[i + 1]) << 8);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes->size()) {
      char32_t low =
          static_cast<unsigned char>((*bytes)[i + 2]) | (static_cast<unsigned char>((*bytes)[i + 3]) << 8);
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    out += windows_setup::utf8_of(u);
  }
  return out;
}

// The text of a PowerShell single-quoted literal's inside: each doubled quote character read once.
inline std::string ps_unquote(const std::string& inside) {
  auto points = windows_setup::utf8_code_points(inside).value();
  std::string out;
  for (size_t i = 0; i < points.size(); ++i) {
    char32_t c = points[i];
    out += windows_setup::utf8_of(c);
    if (c == U'\'' || (c >= 0x2018 && c <= 0x201B)) ++i;
  }
  return out;
}

// The script of a command made by powershell_encoded, or none for any other command.
inline std::optional<std::string> encoded_script(const std::vector<std::string>& argv) {
  if (argv.size() != 5 || argv[0].find("powershell") == std::string::npos || argv[3] != "-EncodedCommand")
    return std::nullopt;
  return decode_encoded_command(argv[4]);
}

inline std::string sc_state(const std::string& state) {
  if (state == "missing")
    return "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\r\n\r\nThe specified service does not "
           "exist as "
           "an installed service.\r\n";
  int code = state == "RUNNING" ? 4 : state == "STOPPED" ? 1 : 2;
  return "\r\nSERVICE_NAME: x\r\n        TYPE               : 10  WIN32_OWN_PROCESS\r\n        STATE         "
         "     : " +
         std::to_string(code) + "  " + state + "\r\n";
}

struct Elevation {
  std::filesystem::path file;
  std::string parameters;
  std::chrono::seconds wait;
};

struct FakePc {
  // Answers of the one runner; none: the program could not be started.
  std::function<std::optional<std::string>(const windows_setup::Command&)> answer =
      [](const windows_setup::Command&) { return std::nullopt; };
  std::vector<windows_setup::Command> commands;  // every run, in order
  std::map<std::string, std::string> env;
  std::set<std::filesystem::path> files;
  std::map<std::string, std::string> on_path;
  std::vector<std::string> said, opened;
  std::vector<std::chrono::milliseconds> slept;
  std::vector<Elevation> elevations;
  std::function<std::optional<std::uint32_t>(const Elevation&)> elevate_answer = [](const Elevation&) {
    return std::optional<std::uint32_t>(0);
  };
  windows_setup::SystemFolders folders{"C:\\Windows\\System32", "C:\\Windows", "C:\\ProgramData",
                                       "C:\\Program Files"};
  bool admin_only = true;  // the answer of the administrators-only folder test
  std::vector<std::filesystem::path> admin_checked;
  // What the test of an administrators' own folder or file refuses (all else passes), and what it was asked.
  std::set<std::filesystem::path> others_can_change;
  std::vector<std::filesystem::path> owned_checked;
  // The signature the system finds on a file; files held against writes at this moment.
  std::function<windows_setup::Signature(const std::filesystem::path&)> sign =
      [](const std::filesystem::path&) {
        return windows_setup::Signature{"NotSigned", ""};
      };
  std::set<std::filesystem::path> holding;

  windows_setup::Pc pc(bool windows = true) {
    windows_setup::Pc p;
    p.windows = windows;
    p.run = [this](const windows_setup::Command& c) {
      commands.push_back(c);
      return answer(c);
    };
    p.env = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    p.exists = [this](const std::filesystem::path& f) { return files.count(f) > 0; };
    p.which = [this](const std::string& name) {
      auto it = on_path.find(name);
      return it == on_path.end() ? std::string() : it->second;
    };
    p.sleep = [this](std::chrono::milliseconds d) { slept.push_back(d); };
    p.say = [this](const std::string& line) { said.push_back(line); };
    p.open_url = [this](const std::string& url) { opened.push_back(url); };
    p.elevate = [this](const std::filesystem::path& file, const std::string& params,
                       std::chrono::seconds wait) {
      elevations.push_back({file, params, wait});
      return elevate_answer(elevations.back());
    };
    p.self = std::filesystem::path("C:\\Program Files\\Zelvor\\zelvor.exe");
    p.folders = folders;
    p.admin_folder = [this](const std::filesystem::path& f) {
      admin_checked.push_back(f);
      return admin_only;
    };
    p.admin_owned = [this](const std::filesystem::path& f) {
      owned_checked.push_back(f);
      return others_can_change.count(f) == 0;
    };
    // The real walk: tests that list folders make them in a temporary folder.
    p.list_folder = windows_setup::folder_names;
    p.hold = [this](const std::filesystem::path& f) -> windows_setup::HeldFile {
      std::error_code ec;
      if (!std::filesystem::exists(f, ec)) return nullptr;
      holding.insert(f);
      return windows_setup::HeldFile(new int(0), [this, f](void* token) {
        holding.erase(f);
        delete static_cast<int*>(token);
      });
    };
    p.signature = [this](const std::filesystem::path& f) {
      EXPECT_TRUE(holding.count(f)) << "the signature is checked on the held file";
      return sign(f);
    };
    return p;
  }

  // The full path of a system program as this PC names it.
  std::string program(const std::string& name, bool windows = true) {
    return windows_setup::system_program(pc(windows), name);
  }

  std::vector<std::vector<std::string>> argvs() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : commands) out.push_back(c.argv);
    return out;
  }
};

}  // namespace zelvor::testing
