// The role switch of the real zelvor executable, and the pure rules behind it.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/app.h"
#include "app/roles.h"
#include "tests/fakes/lib/os.h"
#include "tests/fakes/lib/spawn_capture.h"

using zelvor::Mode;
using zelvor::testing::Spawn;
using zelvor::testing::spawn_capture;
using zelvor::testing::TempDir;

namespace {

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

struct Zelvor {
  TempDir home;
  Spawn spawn(std::vector<std::string> args) {
    Spawn s;
    s.argv = {ZELVOR_EXE};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.env["HOME"] = home.path();
    s.env["USERPROFILE"] = home.path();
    // Never the real download or web service: a closed port on loopback.
    s.env["ZELVOR_ADB_URL"] = "https://127.0.0.1:9/platform-tools.zip";
    s.env["ZELVOR_SERVICE_URL"] = "https://127.0.0.1:9";
    return s;
  }
  bool log_exists() const { return std::filesystem::exists(home.path() + "/.brimsel/zelvor.log"); }
};

}  // namespace

TEST(ChooseMode, ArgumentPositions) {
  struct Case {
    std::vector<std::string> args;
    Mode mode;
  } cases[] = {
      {{"zelvor"}, Mode::window},
      {{"zelvor", "--no-window"}, Mode::window},
      {{"zelvor", "--something-else"}, Mode::window},
      {{"zelvor", "--worker"}, Mode::worker},
      {{"zelvor", "--worker", "ios", "abc", "usb"}, Mode::worker},
      {{"zelvor", "--worker", "--selftest"}, Mode::worker},
      {{"zelvor", "--no-window", "--worker"}, Mode::window},
      {{"zelvor", "x", "--worker", "ios", "a", "usb"}, Mode::window},
      {{"zelvor", "--pipe-test"}, Mode::pipe_test},
      {{"zelvor", "--pipe-test", "--selftest"}, Mode::pipe_test},
      {{"zelvor", "--no-window", "--pipe-test"}, Mode::window},
      {{"zelvor", "--selftest"}, Mode::selftest},
      {{"zelvor", "x", "y", "--selftest"}, Mode::selftest},
      {{"zelvor", "--admin-task", "--selftest"}, Mode::selftest},
      {{"zelvor", "--setup-prereqs", "--selftest"}, Mode::selftest},
      {{"zelvor", "--selftest-out=/tmp/x"}, Mode::window},
      {{"zelvor", "--selftest", "--selftest-out=/tmp/x"}, Mode::selftest},
      {{"zelvor", "--SELFTEST"}, Mode::window},
      {{"zelvor", "--admin-task", "network"}, Mode::admin_task},
      {{"zelvor", "x", "--admin-task"}, Mode::window},
      {{"zelvor", "--setup-prereqs"}, Mode::setup_prereqs},
      {{"zelvor", "--no-window", "--setup-prereqs"}, Mode::window},
      {{"zelvor", "--quit-running"}, Mode::quit_running},
      {{"zelvor", "--quit-running", "--selftest"}, Mode::selftest},
      {{"zelvor", "--no-window", "--quit-running"}, Mode::window},
      {{"--selftest"}, Mode::window},  // argument 0 is the program path, never a switch
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(zelvor::choose_mode(c.args), c.mode) << shown;
  }
}

TEST(PipeTest, AnswersOneLineWithoutSurroundingBlanks) {
  struct Case {
    std::vector<std::string> extra;
    std::string input, answer;
  } cases[] = {
      {{}, "  hello\n", "@@pong:hello\n"},
      {{}, "", "@@pong:\n"},
      {{}, "\n", "@@pong:\n"},
      {{}, " \t a b \r\nsecond line\n", "@@pong:a b\n"},
      {{}, "lone\rcr\n", "@@pong:lone\n"},
      {{}, "no line end", "@@pong:no line end\n"},
      {{}, "caf\xc3\xa9 \n", "@@pong:caf\xc3\xa9\n"},
      // "--pipe-test" at position 1 wins over "--selftest" and makes a later "--worker" plain text.
      {{"--selftest"}, "x\n", "@@pong:x\n"},
      {{"--worker", "ios", "a", "usb"}, "y\n", "@@pong:y\n"},
  };
  for (const auto& c : cases) {
    Zelvor z;
    std::vector<std::string> args{"--pipe-test"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Spawn s = z.spawn(args);
    s.input = c.input;
    auto r = spawn_capture(s);
    EXPECT_EQ(r.exit_code, 0) << c.input;
    EXPECT_EQ(r.out, zelvor::testing::text_lines(c.answer)) << c.input;
    EXPECT_EQ(r.err, "") << c.input;
    EXPECT_FALSE(z.log_exists()) << "the pipe test writes no log";
  }
}

TEST(PipeTest, FailedReadOrWriteExitsThree) {
  Zelvor z;
  zelvor::testing::Spawned r;
#ifndef _WIN32  // Windows opens no folder as a file, so no input can fail this way there
  Spawn unreadable = z.spawn({"--pipe-test"});
  unreadable.stdin_path = "/";  // a folder: opening works, reading fails
  r = spawn_capture(unreadable);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "") << "no report";
#endif

  Spawn unwritable = z.spawn({"--pipe-test"});
  unwritable.input = "hello\n";
  unwritable.stdout_reader_gone = true;
  r = spawn_capture(unwritable);
  EXPECT_EQ(r.exit_code, 3) << "a broken pipe is a failed write, not a killed process";
  EXPECT_EQ(r.err, "");
}

TEST(PipeTest, ClosedStandardDescriptorsAreRepairedFirst) {
  Zelvor z;
  // No input at all: the repaired input is empty.
  Spawn no_input = z.spawn({"--pipe-test"});
  no_input.close_stdin = true;
  no_input.close_stderr = true;
  auto r = spawn_capture(no_input);
#ifdef _WIN32
  // Windows leaves a stream without a standard handle as it was: the read fails and the pipe test says so.
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "");
#else
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "@@pong:\n");
#endif

  // No output: writing to the repaired output (the null device) succeeds; on Windows the write fails.
  Spawn no_output = z.spawn({"--pipe-test"});
  no_output.input = "hi\n";
  no_output.close_stdout = true;
  r = spawn_capture(no_output);
#ifdef _WIN32
  EXPECT_EQ(r.exit_code, 3);
#else
  EXPECT_EQ(r.exit_code, 0);
#endif
  EXPECT_EQ(r.err, "");
}

TEST(WorkerRole, WithoutItsArgumentsFailsWithOneLineAndNoEvent) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--worker"}, {"--worker", "android"}, {"--worker", "ios", "00008030-001"}}) {
    Zelvor z;
    auto r = spawn_capture(z.spawn(args));
    EXPECT_EQ(r.exit_code, 1) << args.size();
    auto lines = split_lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_FALSE(lines[0].empty());
    EXPECT_EQ(r.out.find("@@"), std::string::npos) << r.out;
    EXPECT_FALSE(z.log_exists()) << "a worker writes no log";
  }
}

TEST(SelftestRole, SelectedAnywhereAndWritesNoLog) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--selftest"},
                                        {"x", "--selftest"},
                                        {"--admin-task", "--selftest"},
                                        {"--setup-prereqs", "--selftest"},
                                        {"--no-window", "--selftest"}}) {
    Zelvor z;
    auto r = spawn_capture(z.spawn(args));
    EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.exit_code;
    EXPECT_FALSE(r.timed_out);
    // The elevated task and the installer set-up would have started the log file first.
    EXPECT_FALSE(z.log_exists()) << args[0];
  }
}

// An OpenSSL configuration named by the environment would load a module of the user's choosing into every
// process, the elevated ones included: no role reads one.
TEST(EveryRole, LoadsNoOpenSslConfigurationFromTheEnvironment) {
#ifdef _WIN32
  const char* module = "conf_probe.dll";
#else
  const char* module = "conf_probe.so";
#endif
  std::filesystem::path probe = std::filesystem::path(ZELVOR_FAKES_DIR) / module;
  ASSERT_TRUE(std::filesystem::exists(probe));
  std::vector<std::vector<std::string>> roles = {
      {"--pipe-test"},
      {"--admin-task", "network-private", "W10="},  // an empty list of names
      {"--selftest"},
  };
#ifndef _WIN32
  // On Windows these would download Apple's package from Apple.
  roles.push_back({"--admin-task", "repair-apple"});
  roles.push_back({"--setup-prereqs"});
#endif
  for (const auto& args : roles) {
    Zelvor z;
    std::filesystem::path home(z.home.path());
    std::filesystem::path conf = home / "evil.cnf", marker = home / "loaded.txt";
    std::string module_path = probe.generic_string();
    zelvor::testing::write_file(conf,
                                "openssl_conf = openssl_init\n[openssl_init]\nproviders = provider_sect\n"
                                "[provider_sect]\ndefault = default_sect\nprobe = probe_sect\n"
                                "[default_sect]\nactivate = 1\n[probe_sect]\nmodule = " +
                                    module_path + "\nactivate = 1\n");
    Spawn s = z.spawn(args);
    s.env["OPENSSL_CONF"] = conf.string();
    s.env["ZELVOR_PROBE_MARKER"] = marker.string();
    s.input = "x\n";
    auto r = spawn_capture(s);
    EXPECT_FALSE(r.timed_out) << args[0];
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the module was loaded by " << args[0];
  }
}
