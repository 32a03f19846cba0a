// The service checks on a scripted PC: sc's answers on Windows, pidof and the installed program on Linux, and
// the runtime libraries.
#include <gtest/gtest.h>

#include "tests/windows_setup/fake_pc.h"

using namespace zelvor::windows_setup;
using zelvor::testing::FakePc;
using zelvor::testing::sc_state;

// Maps sc's output to three words. Stopped and both pending states give "stopped"; anything not
// recognised, even PAUSED for a service that does exist, gives "missing", as does a failed or
// empty answer.
TEST(DriverState, ScAnswersOnWindows) {
  struct Case {
    std::optional<std::string> sc;  // none: sc cannot be run (or ran over its limit)
    std::string state;
  } cases[] = {
      {sc_state("RUNNING"), "ok"},
      {sc_state("STOPPED"), "stopped"},
      {sc_state("START_PENDING"), "stopped"},
      {sc_state("STOP_PENDING"), "stopped"},
      {sc_state("PAUSED"), "missing"},
      {sc_state("missing"), "missing"},
      {std::nullopt, "missing"},
      {"", "missing"},
      // Case matters: only sc's own upper-case state names count.
      {"state: running", "missing"},
  };
  for (const auto& c : cases) {
    FakePc fake;
    fake.answer = [&](const Command&) { return c.sc; };
    auto pc = fake.pc();
    EXPECT_EQ(driver_state(pc), c.state) << c.sc.value_or("<none>");
    // `driver_ok` must agree with `driver_state`: true for "ok" and false for both "stopped" and
    // "missing". It is asked on the same PC, so `commands` can hold more than one entry, and the
    // checks below look at the first.
    EXPECT_EQ(driver_ok(pc), c.state == "ok");
    ASSERT_FALSE(fake.commands.empty());
    const Command& sent = fake.commands[0];
    EXPECT_EQ(sent.argv,
              (std::vector<std::string>{fake.program("sc"), "query", "Apple Mobile Device Service"}))
        << "sc from the system folder, never from the search path";
    EXPECT_EQ(sent.limit, std::chrono::seconds(10));
    EXPECT_FALSE(sent.with_errors) << "only standard output is read";
  }
}

// A plain yes or no, so a service that is still starting counts as not running. The answer must
// come from a single command.
TEST(BonjourOk, RunningOnlyWhenScSaysSo) {
  struct Case {
    std::optional<std::string> sc;
    bool ok;
  } cases[] = {{sc_state("RUNNING"), true},
               {sc_state("STOPPED"), false},
               {sc_state("START_PENDING"), false},
               {sc_state("missing"), false},
               {std::nullopt, false}};
  for (const auto& c : cases) {
    FakePc fake;
    fake.answer = [&](const Command&) { return c.sc; };
    EXPECT_EQ(bonjour_ok(fake.pc()), c.ok) << c.sc.value_or("<none>");
    ASSERT_EQ(fake.commands.size(), 1u);
    EXPECT_EQ(fake.commands[0].argv,
              (std::vector<std::string>{fake.program("sc"), "query", "Bonjour Service"}));
  }
}

// A process number means "ok" whether or not the program file is found, as the first case shows.
// Without one, the installed file decides between "stopped" and "missing"; a pidof that cannot be
// run counts the same as one that finds nothing.
TEST(DriverState, UsbmuxdOnLinux) {
  struct Case {
    std::optional<std::string> pidof;
    bool installed;
    std::string state;
  } cases[] = {
      {"1234\n", false, "ok"},
      {"", true, "stopped"},
      {std::nullopt, true, "stopped"},
      {"", false, "missing"},
  };
  for (const auto& c : cases) {
    FakePc fake;
    fake.answer = [&](const Command& cmd) -> std::optional<std::string> {
      if (cmd.argv == std::vector<std::string>{fake.program("pidof", false), "usbmuxd"}) return c.pidof;
      return std::nullopt;
    };
    if (c.installed) fake.files.insert("/usr/sbin/usbmuxd");
    EXPECT_EQ(driver_state(fake.pc(false)), c.state) << c.pidof.value_or("<none>") << c.installed;
    // This searches for "sc" anywhere in the program's path, so a Linux tool or folder whose name
    // contains those letters would fail here too.
    for (const auto& cmd : fake.commands)
      EXPECT_EQ(cmd.argv[0].find("sc"), std::string::npos) << "no Windows tool on Linux";
  }
  // A usbmuxd found only on the search path counts as installed too.
  FakePc fake;
  // The runner gives no answer and `files` is empty, so the search path entry is the sole reason
  // for "stopped" here.
  fake.on_path["usbmuxd"] = "/opt/bin/usbmuxd";
  EXPECT_EQ(driver_state(fake.pc(false)), "stopped");
}

// More than one process number, as in "812 811", still means running. Empty output and a pidof
// that cannot be run both mean not running.
TEST(BonjourOk, AvahiOnLinux) {
  for (auto [pidof, ok] :
       {std::pair<std::optional<std::string>, bool>{"812 811\n", true}, {"", false}, {std::nullopt, false}}) {
    FakePc fake;
    fake.answer = [&](const Command& cmd) -> std::optional<std::string> {
      if (cmd.argv == std::vector<std::string>{fake.program("pidof", false), "avahi-daemon"}) return pidof;
      return std::nullopt;
    };
    EXPECT_EQ(bonjour_ok(fake.pc(false)), ok);
  }
}

TEST(VcredistOk, BothLibrariesInTheSystemFolder) {
  // A folder unlike the default of `FakePc`, so code with a fixed C: path would find nothing and
  // fail the first case.
  const std::filesystem::path sys = "D:\\Win\\System32";
  // Joined with the path operator, so the separator fits the platform the test runs on and the
  // path can match an entry of `files` exactly.
  auto lib = [&](const char* f) { return sys / f; };
  struct Case {
    std::vector<std::filesystem::path> present;
    bool ok;
  } cases[] = {
      {{lib("vcruntime140.dll"), lib("ucrtbase.dll")}, true},
      {{lib("vcruntime140.dll")}, false},
      {{lib("ucrtbase.dll")}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    FakePc fake;
    fake.folders.system = sys;
    fake.env["WINDIR"] = "E:\\Planted";  // the environment names no folder here
    fake.files.insert(c.present.begin(), c.present.end());
    EXPECT_EQ(vcredist_ok(fake.pc()), c.ok) << c.present.size();
  }
  // The system folder unknown: nothing is looked for.
  FakePc fake;
  fake.folders.system.clear();
  // Bare names on purpose: an empty folder joined with a file name is just that name, so without a
  // check for the empty folder both libraries would seem present.
  fake.files = {"vcruntime140.dll", "ucrtbase.dll"};
  EXPECT_FALSE(vcredist_ok(fake.pc()));
}

// On POSIX the system's programs are looked for in the system's folders only.
TEST(SystemProgram, FullPathsFromTheSystemFolders) {
  FakePc fake;
  // Copies on the search path that must not be chosen. Each expected path below lies in a system
  // folder instead.
  fake.on_path["sc"] = "C:\\Users\\u\\bin\\sc.exe";
  fake.on_path["pidof"] = "/home/u/bin/pidof";
  EXPECT_EQ(fake.program("sc"), utf8_of_path(std::filesystem::path("C:\\Windows\\System32") / "sc.exe"));
  EXPECT_EQ(fake.program("powershell"), utf8_of_path(std::filesystem::path("C:\\Windows\\System32") /
                                                     "WindowsPowerShell" / "v1.0" / "powershell.exe"));
  fake.folders.system = "/usr/bin";
  // The file exists in /sbin but not in the system folder /usr/bin, so the folder that really
  // holds pidof wins.
  fake.files = {"/sbin/pidof"};
  EXPECT_EQ(fake.program("pidof", false), utf8_of_path(std::filesystem::path("/sbin") / "pidof"));
  fake.files.clear();
  // With no pidof found anywhere, the answer falls back to the system folder's path. A path
  // returned here is therefore no proof that the program exists; running it may still fail.
  EXPECT_EQ(fake.program("pidof", false), utf8_of_path(std::filesystem::path("/usr/bin") / "pidof"));
  fake.folders.system.clear();
  // The empty text keeps a bare "sc.exe" from being returned, which the system could then look up
  // on the search path.
  EXPECT_EQ(fake.program("sc"), "") << "no system folder: no program";
}
