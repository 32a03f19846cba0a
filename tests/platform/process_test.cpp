#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/platform.h"
#include "tests/fakes/lib/spawn_capture.h"
#include "tests/fakes/lib/os.h"

using namespace std::chrono_literals;
using zelvor::platform::Child;
using zelvor::platform::ChildOptions;

TEST(ChildProcess, PipesEnvironmentAndMergedError) {
  ChildOptions o;
  o.argv = {"/bin/sh", "-c", "read x; echo \"in:$x env:$ZELVOR_T\"; echo err >&2; printf 'a\\rb\\r\\nc'"};
  o.env["ZELVOR_T"] = "v 1";
  o.pipe_stdin = o.pipe_stdout = true;
  auto child = Child::start(o);
  ASSERT_TRUE(child->write("hello\n"));
  child->close_stdin();
  std::vector<std::string> lines;
  for (int i = 0; i < 10; ++i) {
    auto line = child->read_line();
    if (!line) break;
    lines.push_back(*line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"in:hello env:v 1", "err", "a", "b", "c"}));
  EXPECT_EQ(child->wait(), 0);
}

TEST(ChildProcess, RunCollectsOutputExitCodeAndTimeLimit) {
  auto r = zelvor::platform::run({.argv = {"/bin/sh", "-c", "cat; exit 7"}}, 5s, "abc");
  EXPECT_EQ(r.output, "abc");
  EXPECT_EQ(r.exit_code, 7);
  auto slow = zelvor::platform::run({.argv = {"/bin/sleep", "30"}}, 200ms);
  EXPECT_TRUE(slow.timed_out);
  EXPECT_FALSE(slow.exit_code);
}

TEST(ChildProcess, MissingProgramFails) {
  for (std::string program : {"/nonexistent/zelvor-nothing", "zelvor-no-such-program"}) {
    try {
      Child::start({.argv = {program}});
      ADD_FAILURE() << program;
    } catch (const zelvor::Error& e) {
      EXPECT_EQ(e.kind(), "FileNotFoundError");
    }
  }
}

TEST(ChildProcess, BareNameSearchesThePathGivenToTheChild) {
  auto r = zelvor::platform::run({.argv = {"echo", "x"}, .env = {{"PATH", "/bin:/usr/bin"}}}, 5s);
  EXPECT_EQ(r.output, "x\n");
}

TEST(ChildProcess, EnvironmentRemovalAndEmptyValues) {
  ::setenv("ZELVOR_DROP_ME", "x", 1);
  auto r = zelvor::platform::run(
      {.argv = {"/bin/sh", "-c", "echo \"[${ZELVOR_DROP_ME-unset}][${ZELVOR_EMPTY-unset}]\""},
       .env = {{"ZELVOR_EMPTY", ""}},
       .env_remove = {"ZELVOR_DROP_ME"}},
      5s);
  ::unsetenv("ZELVOR_DROP_ME");
  EXPECT_EQ(r.output, "[unset][]\n");
}

TEST(ChildProcess, UnmergedErrorIsDroppedAndUnpipedInputIsEmpty) {
  ChildOptions o;
  o.argv = {"/bin/sh", "-c", "cat; echo out; echo err >&2; [ /dev/stderr -ef /dev/null ] && echo null-err"};
  o.pipe_stdout = true;
  o.merge_stderr = false;
  auto child = Child::start(o);
  EXPECT_EQ(child->read_line(), "out");
  EXPECT_EQ(child->read_line(), "null-err");
  EXPECT_EQ(child->read_line(), std::nullopt);
  EXPECT_EQ(child->wait(), 0);
  EXPECT_FALSE(child->write("late")) << "no input pipe was asked for";
}

TEST(ChildProcess, WorkingFolderAndExitCodes) {
  auto r = zelvor::platform::run({.argv = {"/bin/sh", "-c", "pwd; exit 3"}, .cwd = "/tmp"}, 5s);
  EXPECT_EQ(r.output, "/tmp\n");
  EXPECT_EQ(r.exit_code, 3);
  ChildOptions o;
  o.argv = {"/bin/sleep", "30"};
  auto child = Child::start(o);
  EXPECT_TRUE(child->running());
  EXPECT_EQ(child->wait_for(50ms), std::nullopt);
  child->kill();
  EXPECT_EQ(child->wait(), -9);
  EXPECT_FALSE(child->running());
}

TEST(ChildProcess, ChildrenFromOtherThreadsBehaveAlike) {
  std::vector<std::string> outputs(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      try {
        outputs[i] = zelvor::platform::run({.argv = {"/bin/echo", std::to_string(i)}}, 10s).output;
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
  std::vector<std::string> argv{"/usr/bin/printf", "[%s]\\n"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = zelvor::platform::run({.argv = argv}, 5s);
  EXPECT_EQ(r.output, "[a b]\n[\"q\"]\n[$HOME]\n[*]\n[; echo no]\n[]\n");
}

TEST(ChildProcess, PipesAreNotLeakedIntoOtherChildren) {
  // A first child's input pipe must not be inherited by a second child, or its end of input never comes.
  ChildOptions first;
  first.argv = {"/bin/cat"};
  first.pipe_stdin = first.pipe_stdout = true;
  auto cat = Child::start(first);
  auto sleeper = Child::start({.argv = {"/bin/sleep", "5"}});
  cat->close_stdin();
  EXPECT_EQ(cat->wait_for(5s), 0) << "cat saw the end of its input while the other child still ran";
  sleeper->kill();
  sleeper->wait();
}

TEST(ChildProcess, OnlyTheStandardStreamsReachTheChild) {
  // A descriptor opened without O_CLOEXEC (as a library's socket may be) stays in this process only.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  auto result = zelvor::platform::run({.argv = {"/bin/ls", "-1", "/proc/self/fd"}, .pipe_stdout = true}, 10s);
  ::close(leaky);
  // ls's own listing of the folder is the one descriptor past the three standard ones.
  EXPECT_EQ(result.output, "0\n1\n2\n3\n");
}

TEST(ChildProcess, WhichFindsRunnableFilesOnly) {
  zelvor::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() + "/tool");  // a folder with the execute bit
  zelvor::testing::write_file(dir.path() + "/plain", "not runnable");
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.path() + ":/bin").c_str(), 1);
  EXPECT_EQ(zelvor::platform::which("tool"), "");
  EXPECT_EQ(zelvor::platform::which("plain"), "");
  EXPECT_EQ(zelvor::platform::which("sh"), "/bin/sh");
  EXPECT_EQ(zelvor::platform::which(dir.path() + "/tool"), "");
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_THROW(Child::start({.argv = {"tool"}, .env = {{"PATH", dir.path()}}}), zelvor::Error);
}
