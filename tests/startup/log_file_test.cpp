// start_log in a process of its own (it moves the process's standard output), and log_once on a test clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/log.h"
#include "tests/fakes/lib/files.h"
#include "tests/fakes/lib/spawn_capture.h"
#include "tests/fakes/lib/os.h"

namespace fs = std::filesystem;
using zelvor::testing::read_file;
using zelvor::testing::Spawn;
using zelvor::testing::spawn_capture;
using zelvor::testing::TempDir;
using zelvor::testing::write_file;

namespace {

// Checks where a process's output goes after start_log, and how often OnceLog lets the same text
// through. The start_log tests run a probe program with a temporary folder as its home, then look
// at its captured output and at the files left in the data folder. The OnceLog tests stay in this
// process and pass in the clock and the printer as functions, so time moves only when a test says
// so.
const std::string PROBE = zelvor::testing::fake_program("startup_probe");

// The build word goes to the probe as it is: "compiled" gives a run that writes a log, "dev" one
// that keeps its streams. Both home variables are set, so that the temporary folder is the home on
// Windows as well as on POSIX.
zelvor::testing::Spawned probe_log(const TempDir& home, const std::string& build) {
  Spawn s;
  s.argv = {PROBE, "log", build};
  s.env["HOME"] = home.path();
  s.env["USERPROFILE"] = home.path();
  return spawn_capture(s);
}

}  // namespace

TEST(StartLog, RotationCases) {
  const std::string both = "out line\nerr line\n";
  struct Case {
    const char* name;
    // An empty string means a file of zero length, not an absent one: such a log must not push out
    // the old log.
    std::optional<std::string> log, old;  // before; none: absent
    std::optional<std::string> old_after;
  } cases[] = {
      {"no log yet", std::nullopt, std::nullopt, std::nullopt},
      {"no log, an old one stays", std::nullopt, "older\n", "older\n"},
      {"empty log is not moved", "", "older\n", "older\n"},
      {"empty log, no old one", "", std::nullopt, std::nullopt},
      {"previous log becomes the old one", "previous\n", std::nullopt, "previous\n"},
      {"only one previous log is kept", "previous\n", "older\n", "previous\n"},
  };
  for (const auto& c : cases) {
    TempDir home;
    std::string dir = home.path() + "/.brimsel";
    // Made only when a case puts a file into it, so the first case also covers a start without a
    // data folder.
    if (c.log || c.old) fs::create_directories(dir);
    if (c.log) write_file(dir + "/zelvor.log", *c.log);
    if (c.old) write_file(dir + "/zelvor.old.log", *c.old);
    auto r = probe_log(home, "compiled");
    EXPECT_EQ(r.exit_code, 0) << c.name;
    EXPECT_EQ(r.out + r.err, "") << c.name << ": output goes to the log only";
    // The exact match also shows that the previous text was moved away and not added to.
    EXPECT_EQ(read_file(dir + "/zelvor.log"), zelvor::testing::text_lines(both)) << c.name;
    if (c.old_after)
      EXPECT_EQ(read_file(dir + "/zelvor.old.log"), *c.old_after) << c.name;
    else
      EXPECT_FALSE(fs::exists(dir + "/zelvor.old.log")) << c.name;
  }
}

TEST(StartLog, NewDataFolderIsTheOwnersAlone) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no POSIX modes; the data folder lies in the user's own profile.";
#endif
  TempDir home;
  probe_log(home, "compiled");
  auto perms = fs::status(home.path() + "/.brimsel").permissions();
  // The mask keeps the nine permission bits and drops others, such as a set-group-ID bit taken
  // over from the parent folder. What is left must be 0700 here and 0600 for the log.
  EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(home.path() + "/.brimsel/zelvor.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(StartLog, FileSystemFailureKeepsTheStreams) {
  {
    // The data folder cannot be made: a file stands in its place.
    TempDir home;
    write_file(home.path() + "/.brimsel", "in the way");
    auto r = probe_log(home, "compiled");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, zelvor::testing::text_lines("out line\n"));
    EXPECT_EQ(r.err, zelvor::testing::text_lines("err line\n"));
  }
}

// "zelvor.log" cannot be moved or opened (a folder of that name here; on Windows a running instance holds
// it): the output goes to a log of the process's own, "zelvor-<process id>.log", so that its lines are
// somewhere to be found, and the old log stays.
TEST(StartLog, LogThatCannotBeOpenedGivesALogOfItsOwn) {
  TempDir home;
  const std::string dir = home.path() + "/.brimsel";
  // The inner folder makes a plain remove fail, and POSIX refuses to rename a folder onto the
  // existing file zelvor.old.log.
  fs::create_directories(dir + "/zelvor.log/inside");
  write_file(dir + "/zelvor.old.log", "older\n");
  auto r = probe_log(home, "compiled");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out + r.err, "");
  std::vector<std::string> own;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    // "zelvor-" and ".log" take 11 characters, so a longer name has something between them.
    // zelvor.log and zelvor.old.log do not match, having a dot where the hyphen is.
    if (name.rfind("zelvor-", 0) == 0 && name.size() > 11 && name.substr(name.size() - 4) == ".log")
      own.push_back(name);
  }
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(read_file(dir + "/" + own[0]), zelvor::testing::text_lines("out line\nerr line\n"));
  EXPECT_EQ(read_file(dir + "/zelvor.old.log"), "older\n");
}

TEST(StartLog, DevelopmentRunWritesNoLog) {
  TempDir home;
  auto r = probe_log(home, "dev");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, zelvor::testing::text_lines("out line\n"));
  EXPECT_EQ(r.err, zelvor::testing::text_lines("err line\n"));
  EXPECT_FALSE(fs::exists(home.path() + "/.brimsel"));
}

TEST(LogOnce, PrintsATextAtMostOnceAMinute) {
  double now = 1000.0;
  std::vector<std::string> printed;
  zelvor::OnceLog log([&] { return now; }, [&](const std::string& t) { printed.push_back(t); });
  struct Step {
    double at;
    const char* text;
    bool prints;
  } steps[] = {
      {1000, "a", true},                        // new text
      {1030, "a", false},                       // 30 s later
      {1060, "a", false},                       // exactly 60 s after the print
      {1061, "a", true},                        // 61 s after it
      {1061, "b", true},                        // texts are independent
      {1062, "b", false}, {1121.5, "a", true},  // 60.5 s after the last print
  };
  // The steps share one log, so their order matters: each result depends on when the same text was
  // last printed.
  for (const auto& s : steps) {
    now = s.at;
    size_t before = printed.size();
    EXPECT_EQ(log(s.text), s.prints) << s.at << " " << s.text;
    EXPECT_EQ(printed.size(), before + (s.prints ? 1 : 0));
    if (s.prints) {
      EXPECT_EQ(printed.back(), s.text);
    }
  }
}

TEST(LogOnce, TheLastPrintCountsNotTheLastCall) {
  double now = 0.0;
  std::vector<double> prints;
  zelvor::OnceLog log([&] { return now; }, [&](const std::string&) { prints.push_back(now); });
  // If refused calls renewed the time, calls 10 s apart would print only once. The call at 60 s is
  // exactly a minute after the first print and is still refused, so the next one, at 70 s, prints.
  for (int i = 0; i <= 21; ++i) {
    now = 10.0 * i;
    log("scan failed");
  }
  // Calls every 10 s print at 0, 70, 140 and 210 s: once every 70 s.
  EXPECT_EQ(prints, (std::vector<double>{0, 70, 140, 210}));
}

TEST(LogOnce, ConcurrentCallersPrintOnce) {
  std::atomic<int> count{0};
  // The clock stands still, so only one of the 800 calls may print. Checking the last print and
  // storing the new one must be a single step, or two threads could both pass.
  zelvor::OnceLog log([] { return 5000.0; }, [&](const std::string&) { count++; });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 100; ++k) log("same");
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(count.load(), 1);
}
