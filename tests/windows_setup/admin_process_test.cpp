// The real `zelvor --admin-task ...` and `zelvor --setup-prereqs` processes: exit codes, the log file, and
// what they trust. Recording stand-ins named like the system's programs sit first on the program search path:
// these processes must never run them.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdlib>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "tests/fakes/lib/files.h"
#include "tests/fakes/lib/record_args.h"
#include "tests/windows_setup/fake_pc.h"

using namespace zelvor::windows_setup;
using zelvor::testing::decode_encoded_command;
using zelvor::testing::read_file;
using zelvor::testing::TempFolder;
namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr const char* EXE_SUFFIX = ".exe";
constexpr char PATH_SEP = ';';
#else
constexpr const char* EXE_SUFFIX = "";
constexpr char PATH_SEP = ':';
#endif

struct Ran {
  int code = -1;
  std::vector<std::vector<std::string>> recorded;  // the stand-ins' command lines, in order
  std::string log;
  bool log_exists = false;
};

struct Rig {
  TempFolder home;
  fs::path bin = home / "bin";

  Rig() {
    fs::create_directories(bin);
    fs::path recorder = fs::path(ZELVOR_FAKES_DIR) / (std::string("record_args") + EXE_SUFFIX);
    for (const char* name : {"powershell", "pidof", "sc", "msiexec", "winget"})
      fs::copy_file(recorder, bin / (std::string(name) + EXE_SUFFIX));
  }

  Ran run(const std::vector<std::string>& args) {
    fs::path record = home / "record.jsonl";
    fs::remove(record);
    zelvor::platform::ChildOptions o;
    o.argv = {ZELVOR_EXE};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    const char* path = std::getenv("PATH");
    o.env["PATH"] = utf8_of_path(bin) + PATH_SEP + (path ? path : "");
    o.env["HOME"] = utf8_of_path(home.path());
    o.env["USERPROFILE"] = utf8_of_path(home.path());
    o.env["ZELVOR_RECORD_FILE"] = utf8_of_path(record);
    auto r = zelvor::platform::run(o, std::chrono::seconds(60));
    Ran out;
    EXPECT_FALSE(r.timed_out);
    out.code = r.exit_code.value_or(-1);
    for (const auto& run : zelvor::testing::recorded_runs(record))
      out.recorded.push_back(run.get<std::vector<std::string>>());
    fs::path log = home / ".brimsel" / "zelvor.log";
    out.log_exists = fs::exists(log);
    if (out.log_exists) out.log = read_file(log);
    return out;
  }
};

// A link at `link` to the folder `target`; false when the system makes none.
bool folder_link(const fs::path& target, const fs::path& link) {
#ifdef _WIN32
  // The library's own call makes none with this compiler; the system's does.
  return CreateSymbolicLinkW(link.c_str(), target.c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) !=
         0;
#else
  std::error_code ec;
  fs::create_directory_symlink(target, link, ec);
  return !ec;
#endif
}

}  // namespace

TEST(AdminTaskProcess, BadJobsEndWithTwoAndStartNothing) {
  Rig rig;
  const std::vector<std::vector<std::string>> cases = {
      {"--admin-task"},
      {"--admin-task", "network"},
      {"--admin-task", "network-private"},
      {"--admin-task", "network-private", "WyJ"},
      {"--admin-task", "network-private", base64_encode("[\"\xff\"]")},
      {"--admin-task", "network-private", base64_encode("{")},
      {"--admin-task", "network-private", base64_encode("5")},
  };
  for (const auto& args : cases) {
    Ran r = rig.run(args);
    EXPECT_EQ(r.code, 2) << args.back();
    EXPECT_TRUE(r.recorded.empty()) << "PowerShell is not started: " << args.back();
#ifdef _WIN32
    EXPECT_FALSE(r.log_exists) << "the elevated task logs where only administrators can write";
#else
    EXPECT_TRUE(r.log_exists) << "the elevated task writes to the log file";
    EXPECT_EQ(r.log, "") << "nothing printed";
#endif
  }
}

TEST(AdminTaskProcess, ProgramsPlantedOnTheSearchPathAreNotRun) {
  Rig rig;
  for (const std::vector<std::string>& names :
       {std::vector<std::string>{"O'Brien's Wi-Fi", "Ethernet 2"}, std::vector<std::string>{}}) {
    Ran r = rig.run({"--admin-task", "network-private", encode_names(names)});
    EXPECT_EQ(r.code, 0) << r.log;
    EXPECT_TRUE(r.recorded.empty()) << "PowerShell is started from the system folder only";
  }
}

TEST(SetupPrereqsProcess, RunsNoPlantedProgramAndSaysWhatItNeeds) {
#ifdef _WIN32
  GTEST_SKIP() << "on Windows this role downloads Apple's package; its steps are tested on a scripted PC";
#endif
  Rig rig;
  for (std::vector<std::string> args : {std::vector<std::string>{"--setup-prereqs"},
                                        std::vector<std::string>{"--admin-task", "repair-apple", "extra"}}) {
    Ran r = rig.run(args);
    EXPECT_TRUE(r.recorded.empty()) << args[0] << ": the system's programs come from the system folder";
#ifndef _WIN32
    // Linux installs nothing: the real usbmuxd decides, told by the system's own pidof.
    EXPECT_TRUE(r.code == 0 || r.code == 1) << r.code;
    EXPECT_EQ(r.log, r.code == 1 ? std::string(DRIVER_FOR_WINDOWS) + "\n" : "") << args[0];
#endif
  }
}

// A link at the data folder would turn the elevated role's move and creation of its log into a move or
// overwrite of files elsewhere.
TEST(AdminTaskProcess, ALinkAtTheDataFolderIsNotFollowed) {
  Rig rig;
  fs::path elsewhere = rig.home / "elsewhere";
  fs::create_directories(elsewhere);
  zelvor::testing::write_file(elsewhere / "zelvor.log", "precious");
  if (!folder_link(elsewhere, rig.home / ".brimsel")) GTEST_SKIP() << "this system makes no folder links";
  std::vector<std::vector<std::string>> roles = {{"--admin-task", "network-private", encode_names({})},
                                                 {"--admin-task", "nothing"}};
#ifndef _WIN32
  roles.push_back({"--setup-prereqs"});  // on Windows it would download Apple's package
#endif
  for (const auto& args : roles) {
    Ran r = rig.run(args);
    EXPECT_EQ(read_file(elsewhere / "zelvor.log"), "precious") << args.back();
    EXPECT_FALSE(fs::exists(elsewhere / "zelvor.old.log")) << args.back();
  }
  EXPECT_EQ(rig.run({"--admin-task", "network-private", encode_names({})}).code, 0)
      << "the job is still done";
}
