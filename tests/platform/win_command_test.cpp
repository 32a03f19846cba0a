// The portable parts of the Windows child start: argument quoting, creation flags, environment block.
#include <gtest/gtest.h>

#include "platform/win_command.h"
#include "tests/fakes/lib/windows_command_line.h"

namespace win = zelvor::platform::win;
using zelvor::testing::split_like_windows;

namespace {}  // namespace

// Checks the functions that build a Windows child's command line, creation flags and environment,
// on any platform. Quoting is checked in two ways: against the exact text, and by splitting the
// result with split_like_windows, which must give the arguments back.
TEST(WindowsQuoting, ArgumentTable) {
  struct Case {
    std::string arg, quoted;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"line\nend", "\"line\nend\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"\"", "\"\\\"\""},
      {"C:\\path\\file", "C:\\path\\file"},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"C:\\my dir\\\\", "\"C:\\my dir\\\\\\\\\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"\\\\server\\share", "\\\\server\\share"},
      {"{\"cmd\": \"set\"}", "\"{\\\"cmd\\\": \\\"set\\\"}\""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(win::quote_argument(c.arg), c.quoted) << c.arg;
    EXPECT_EQ(split_like_windows(win::quote_argument(c.arg)), std::vector<std::string>{c.arg}) << c.arg;
  }
}

TEST(WindowsQuoting, CommandLineRoundTrip) {
  std::vector<std::string> argv{
      "C:\\Program Files\\Zelvor\\zelvor.exe", "--worker", "ios", "", "a b\\", "x\"y", "trail\\\\"};
  std::string line = win::command_line(argv);
  EXPECT_EQ(line.rfind("\"C:\\Program Files\\Zelvor\\zelvor.exe\" --worker ios \"\" ", 0), 0u) << line;
  // Windows parses the program path by other rules than the arguments, so it is cut off by its
  // quoted length and only the rest is split.
  std::string program = "\"" + argv[0] + "\"";
  auto rest = split_like_windows(line.substr(program.size()));
  EXPECT_EQ(rest, std::vector<std::string>(argv.begin() + 1, argv.end()));
  EXPECT_EQ(win::command_line({"C:\\bin\\adb.exe", "devices"}), "C:\\bin\\adb.exe devices");
}

TEST(WindowsCreationFlags, NoWindowIsAlwaysAdded) {
  EXPECT_EQ(win::creation_flags(0), win::CREATE_NO_WINDOW_FLAG);
  EXPECT_EQ(win::creation_flags(win::CREATE_NEW_PROCESS_GROUP_FLAG),
            win::CREATE_NEW_PROCESS_GROUP_FLAG | win::CREATE_NO_WINDOW_FLAG);
  EXPECT_EQ(win::creation_flags(win::CREATE_NO_WINDOW_FLAG), win::CREATE_NO_WINDOW_FLAG);
}

TEST(WindowsEnvironment, MergesWithoutRegardToCaseAndSorts) {
  std::vector<std::string> inherited{"Path=C:\\Windows", "=C:=C:\\work", "TEMP=C:\\t", "b=1", "Odd",
                                     "Zed=last"};
  // PATH replaces Path and brings its own spelling, "temp" removes TEMP, and "Odd" is dropped for
  // want of an equals sign. An empty value keeps its entry.
  auto env =
      win::environment(inherited, {{"PATH", "C:\\tools"}, {"ZELVOR_ADB", ""}, {"PYTHONUTF8", "1"}}, {"temp"});
  // The order ignores case too: by bytes, b would come last and ZELVOR_ADB before Zed.
  EXPECT_EQ(env, (std::vector<std::string>{"=C:=C:\\work", "b=1", "PATH=C:\\tools", "PYTHONUTF8=1",
                                           "Zed=last", "ZELVOR_ADB="}));
}
