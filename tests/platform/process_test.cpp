/*
 * Starts real child processes and checks what comes back from them: output, exit codes,
 * environment, working folder and open descriptors. Child gives control step by step, from start
 * through reading and writing to wait or kill, while run does a whole round with input and a time
 * limit and returns one result. Most children are a small helper program whose first argument
 * picks its behaviour. Two tests also change this process's own environment, which the whole test
 * program shares.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "platform/platform.h"
#include "tests/fakes/lib/files.h"
#include "tests/fakes/lib/os.h"
#include "tests/fakes/lib/spawn_capture.h"

using namespace std::chrono_literals;
using zelvor::platform::Child;
using zelvor::platform::ChildOptions;

namespace {

// The portable child of tests/fakes/bin/child_tool.cpp with its command.
std::vector<std::string> tool(std::vector<std::string> args) {
  // The program's path goes in front, so {"cat-exit", "7"} becomes path, cat-exit, 7 and the
  // command name arrives as the child's first argument.
  args.insert(args.begin(), zelvor::testing::fake_program("child_tool"));
  return args;
}

}  // namespace

TEST(ChildProcess, PipesEnvironmentAndMergedError) {
  ChildOptions o;
  o.argv = tool({"lines"});
  o.env["ZELVOR_T"] = "v 1";
  o.pipe_stdin = o.pipe_stdout = true;
  auto child = Child::start(o);
  ASSERT_TRUE(child->write("hello\n"));
  // Closing the pipe is what gives the child its end of input; a child that reads to the end would
  // otherwise wait while this side waits for its output.
  child->close_stdin();
  std::vector<std::string> lines;
  // The bound lies above the five lines expected, so a child that keeps writing fails the
  // comparison instead of looping forever.
  for (int i = 0; i < 10; ++i) {
    auto line = child->read_line();
    if (!line) break;
    lines.push_back(*line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"in:hello env:v 1", "err", "a", "b", "c"}));
  EXPECT_EQ(child->wait(), 0);
}

TEST(ChildProcess, RunCollectsOutputExitCodeAndTimeLimit) {
  auto r = zelvor::platform::run({.argv = tool({"cat-exit", "7"})}, 5s, "abc");
  EXPECT_EQ(r.output, "abc");
  EXPECT_EQ(r.exit_code, 7);
  auto slow = zelvor::platform::run({.argv = tool({"sleep", "30"})}, 200ms);
  EXPECT_TRUE(slow.timed_out);
  // After a time limit there is no exit code at all, so callers must be ready for an empty one.
  EXPECT_FALSE(slow.exit_code);
}

TEST(ChildProcess, RunKeepsStandardErrorApartWhenAsked) {
  ChildOptions o;
  o.argv = tool({"out-err"});
  auto merged = zelvor::platform::run(o, 10s);
  // Merged output keeps the order in which the child wrote to its two streams. Once they are
  // separated, only the order within each stream is left.
  EXPECT_EQ(merged.output, "e1\no1\ne2\no2\n");
  EXPECT_EQ(merged.error_output, "");
  o.separate_stderr = true;
  auto apart = zelvor::platform::run(o, 10s);
  EXPECT_EQ(apart.output, "o1\no2\n");
  EXPECT_EQ(apart.error_output, "e1\ne2\n");
  EXPECT_EQ(apart.exit_code, 0);
}

TEST(ChildProcess, RunTellsACrashFromAnExitAndATimeLimit) {
  struct Case {
    std::vector<std::string> args;
    // A child ended by signal n reports -n, so -11 and -9 are signals. An ordinary exit with 139,
    // the number a shell shows for signal 11 (128 + 11), must stay 139 and not count as abnormal.
    std::optional<int> exit_code;
    bool abnormal, timed_out;
  } cases[] = {
#ifdef _WIN32
      {{"crash"}, static_cast<int>(0xC0000005u), true, false},
#else
      {{"crash"}, -11, true, false},
      {{"kill-self"}, -9, true, false},
#endif
      {{"cat-exit", "139"}, 139, false, false},
      {{"sleep", "30"}, std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    // Generous for a process start on a loaded machine, short against the sleeper.
    auto r = zelvor::platform::run({.argv = tool(c.args)}, 5s);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0];
    EXPECT_EQ(r.abnormal, c.abnormal) << c.args[0];
    EXPECT_EQ(r.timed_out, c.timed_out) << c.args[0];
    if (c.args[0] == "crash") {
      // What the child wrote before it crashed must not be lost with it.
      EXPECT_EQ(r.output, "before\n");
    }
  }
}

TEST(ChildProcess, RunFeedsAndDrainsLargeStreamsAtOnce) {
  // More than any pipe holds, both ways: writing all input before reading would never end.
  std::string input;
  // Numbered lines make the 3 MiB differ all along, so a lost, repeated or swapped block shows up,
  // which a run of one character would hide.
  for (int i = 0; input.size() < (3u << 20); ++i) input += std::to_string(i) + "\n";
  auto r = zelvor::platform::run({.argv = tool({"cat-exit", "0"})}, 60s, input);
  EXPECT_EQ(r.exit_code, 0);
  // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not megabytes of text.
  EXPECT_TRUE(r.output == input) << r.output.size() << " of " << input.size() << " bytes came back";
}

TEST(ChildProcess, RunEndsWhenTheChildEndsWhileAGrandchildKeepsItsOutput) {
  // The grandchild keeps the output pipe open for a minute; the call ends with the child itself, with
  // what the child wrote, long before its time limit (a call that waited for the pipe would run out).
  auto r = zelvor::platform::run({.argv = tool({"leave-sleeper", "60"})}, 15s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "started\n");
}

TEST(ChildProcess, MissingProgramFails) {
  for (std::string program : {"/nonexistent/zelvor-nothing", "zelvor-no-such-program"}) {
    try {
      // Both the full path and the bare name must fail in start itself, as an exception here
      // rather than as an exit code of some child.
      Child::start({.argv = {program}});
      ADD_FAILURE() << program;
    } catch (const zelvor::Error& e) {
      EXPECT_EQ(e.kind(), zelvor::Kind::FileNotFoundError);
    }
  }
}

TEST(ChildProcess, BareNameSearchesThePathGivenToTheChild) {
  // The name has no folder, so the lookup has to use the PATH entry passed in .env; this process's
  // own PATH is left as it is.
  auto r = zelvor::platform::run({.argv = {"child_tool", "echo", "x"},
                                  .env = {{"PATH", std::filesystem::path(ZELVOR_FAKES_DIR).string()}}},
                                 5s);
  EXPECT_EQ(r.output, "x\n");
}

TEST(ChildProcess, EnvironmentRemovalAndEmptyValues) {
  ::setenv("ZELVOR_DROP_ME", "x", 1);
  auto r = zelvor::platform::run({.argv = tool({"env", "ZELVOR_DROP_ME", "ZELVOR_EMPTY"}),
                                  .env = {{"ZELVOR_EMPTY", ""}},
                                  .env_remove = {"ZELVOR_DROP_ME"}},
                                 5s);
  ::unsetenv("ZELVOR_DROP_ME");
  // Removed and empty are different states: the first variable is missing for the child, the
  // second exists with no text.
  EXPECT_EQ(r.output, "[unset][]\n");
}

TEST(ChildProcess, UnmergedErrorIsDroppedAndUnpipedInputIsEmpty) {
  ChildOptions o;
  o.argv = tool({"cat-out-err"});
  o.pipe_stdout = true;
  o.merge_stderr = false;
  auto child = Child::start(o);
  EXPECT_EQ(child->read_line(), "out");
  EXPECT_EQ(child->read_line(), "null-err");
  // An empty result marks the end of output, as opposed to an empty line.
  EXPECT_EQ(child->read_line(), std::nullopt);
  EXPECT_EQ(child->wait(), 0);
  // Writing without an input pipe reports false and does not throw.
  EXPECT_FALSE(child->write("late")) << "no input pipe was asked for";
}

TEST(ChildProcess, WorkingFolderAndExitCodes) {
  zelvor::testing::TempDir dir;
  auto r = zelvor::platform::run({.argv = tool({"pwd-exit", "3"}), .cwd = dir.path()}, 5s);
  ASSERT_FALSE(r.output.empty());
  EXPECT_EQ(r.output.back(), '\n');
  // Compares the folders themselves and not their spelling, since the child may print a path with
  // symbolic links resolved. The line end is cut off first, which the check for non-empty output
  // above makes possible.
  EXPECT_TRUE(std::filesystem::equivalent(r.output.substr(0, r.output.size() - 1), dir.path())) << r.output;
  EXPECT_EQ(r.exit_code, 3);
  ChildOptions o;
  o.argv = tool({"sleep", "30"});
  auto child = Child::start(o);
  EXPECT_TRUE(child->running());
  // Running out of time here only returns empty; unlike the limit of run, it leaves the child
  // alive, so the kill below is still needed.
  EXPECT_EQ(child->wait_for(50ms), std::nullopt);
  child->kill();
#ifdef _WIN32
  EXPECT_EQ(child->wait(), 1);  // TerminateProcess's exit code
#else
  EXPECT_EQ(child->wait(), -9);
#endif
  EXPECT_FALSE(child->running());
}

TEST(ChildProcess, ChildrenFromOtherThreadsBehaveAlike) {
  // Sized before the threads start, so each thread writes to its own element and no lock is
  // needed.
  std::vector<std::string> outputs(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      // An exception leaving a thread's function would terminate the whole test program; the text
      // "failed" turns it into an ordinary mismatch below.
      try {
        outputs[i] = zelvor::platform::run({.argv = tool({"echo", std::to_string(i)})}, 10s).output;
      } catch (...) {
        outputs[i] = "failed";
      }
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(outputs[i], std::to_string(i) + "\n");
}

TEST(ChildProcess, ArgumentsReachTheProgramUnchanged) {
  // No shell: blanks, quotes and shell syntax arrive as written.
  std::vector<std::string> args{"a b", "\"q\"", "$HOME", "*", "; echo no", ""};
  std::vector<std::string> argv = tool({"args"});
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = zelvor::platform::run({.argv = argv}, 5s);
  // The brackets show where each argument begins and ends: "a b" is still one argument, and the
  // empty last one is not dropped.
  EXPECT_EQ(r.output, "[a b]\n[\"q\"]\n[$HOME]\n[*]\n[; echo no]\n[]\n");
}

TEST(ChildProcess, PipesAreNotLeakedIntoOtherChildren) {
  // A first child's input pipe must not be inherited by a second child, or its end of input never comes.
  ChildOptions first;
  first.argv = tool({"cat-exit", "0"});
  first.pipe_stdin = first.pipe_stdout = true;
  auto cat = Child::start(first);
  // Started while the first child's pipes are open in this process, which is when a copy could be
  // inherited. Such a copy would hold the input pipe open even after close_stdin.
  auto sleeper = Child::start({.argv = tool({"sleep", "5"})});
  cat->close_stdin();
  EXPECT_EQ(cat->wait_for(5s), 0) << "cat saw the end of its input while the other child still ran";
  sleeper->kill();
  sleeper->wait();
}

TEST(ChildProcess, OnlyTheStandardStreamsReachTheChild) {
#ifdef _WIN32
  GTEST_SKIP() << "Lists the child's descriptors through /proc, which only Linux has.";
#else
  // A descriptor opened without O_CLOEXEC (as a library's socket may be) stays in this process only.
  int leaky = ::open("/dev/null", O_RDONLY);
  // A number below 3 would be one of the standard streams, which the child gets anyway, and the
  // listing would prove nothing.
  ASSERT_GE(leaky, 3);
  // Were the descriptor inherited as 3, ls would open the folder as 4 and list one more line.
  auto result = zelvor::platform::run({.argv = {"/bin/ls", "-1", "/proc/self/fd"}, .pipe_stdout = true}, 10s);
  ::close(leaky);
  // ls's own listing of the folder is the one descriptor past the three standard ones.
  EXPECT_EQ(result.output, "0\n1\n2\n3\n");
#endif
}

TEST(ChildProcess, WhichFindsRunnableFilesOnly) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows finds programs by their PATHEXT extension, not by an execute bit.";
#else
  zelvor::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() + "/tool");  // a folder with the execute bit
  zelvor::testing::write_file(dir.path() + "/plain", "not runnable");
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.path() + ":/bin").c_str(), 1);
  EXPECT_EQ(zelvor::platform::which("tool"), "");
  EXPECT_EQ(zelvor::platform::which("plain"), "");
  // Found in the second folder of the PATH, so the search goes on past a folder without a match.
  EXPECT_EQ(zelvor::platform::which("sh"), "/bin/sh");
  // A name with a folder in it skips the search but must pass the same test: a directory is not a
  // program, despite its execute bit.
  EXPECT_EQ(zelvor::platform::which(dir.path() + "/tool"), "");
  ::setenv("PATH", old_path.c_str(), 1);
  // Starting must refuse the directory as well, here through the PATH given to the child.
  EXPECT_THROW(Child::start({.argv = {"tool"}, .env = {{"PATH", dir.path()}}}), zelvor::Error);
#endif
}
