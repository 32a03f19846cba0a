// The real `zelvor --admin-task ...` and `zelvor --setup-prereqs` processes: exit codes, the log file, and
// what reaches PowerShell. A recording stand-in named powershell (and pidof) sits first on the program search
// path, so nothing on this machine is changed.
#include <gtest/gtest.h>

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
    for (const char* name : {"powershell", "pidof"})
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

std::string set_profile(const std::string& quoted) {
  return "Set-NetConnectionProfile -InterfaceAlias " + quoted + " -NetworkCategory Private";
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
    EXPECT_TRUE(r.log_exists) << "the elevated task writes to the log file";
    EXPECT_EQ(r.log, "") << "nothing printed";
  }
}

TEST(AdminTaskProcess, NetworkPrivateRunsTheEncodedScript) {
  Rig rig;
  struct Case {
    std::vector<std::string> names;
    std::string script;
  } cases[] = {
      {{"O'Brien's Wi-Fi", "Ethernet 2", "WLAN Caf\xc3\xa9"},
       set_profile("'O''Brien''s Wi-Fi'") + "; " + set_profile("'Ethernet 2'") + "; " +
           set_profile("'WLAN Caf\xc3\xa9'")},
      {{}, ""},
  };
  for (const auto& c : cases) {
    Ran r = rig.run({"--admin-task", "network-private", encode_names(c.names)});
    EXPECT_EQ(r.code, 0) << r.log;
    ASSERT_EQ(r.recorded.size(), 1u) << r.log;
    const auto& argv = r.recorded[0];
    ASSERT_EQ(argv.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.begin() + 4),
              (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-EncodedCommand"}));
    EXPECT_EQ(decode_encoded_command(argv[4]), c.script);
    EXPECT_EQ(r.log, "");
  }
}

TEST(SetupPrereqsProcess, LinuxSaysWhatItNeedsAndEndsWithOne) {
#ifdef _WIN32
  GTEST_SKIP() << "on Windows this role installs Apple's components; its steps are tested on a scripted PC";
#else
  Rig rig;
  for (std::vector<std::string> args : {std::vector<std::string>{"--setup-prereqs"},
                                        std::vector<std::string>{"--admin-task", "repair-apple", "extra"}}) {
    Ran r = rig.run(args);
    EXPECT_EQ(r.code, 1) << args[0];
    ASSERT_FALSE(r.recorded.empty());
    EXPECT_EQ(std::vector<std::string>(r.recorded[0].begin() + 1, r.recorded[0].end()),
              std::vector<std::string>{"usbmuxd"});
    EXPECT_EQ(r.log, std::string(DRIVER_FOR_WINDOWS) + "\n");
  }
#endif
}
