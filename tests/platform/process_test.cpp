#include <gtest/gtest.h>

#include "platform/platform.h"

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
