// Stream repair in a process of its own: closed standard descriptors are reopened on the null device and
// open ones are left alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "tests/fakes/lib/files.h"
#include "tests/fakes/lib/spawn_capture.h"
#include "tests/fakes/lib/os.h"

using zelvor::testing::Spawn;
using zelvor::testing::spawn_capture;

namespace {

// Runs a probe program with chosen standard descriptors closed and compares what it tells of
// descriptors 0 to 2 before and after the repair. The probe answers in words of text, which parse
// turns into a Report. Each test then compares the entries with one another and with the null
// device's identity, so no fixed identity has to be known here.
struct Report {
  std::vector<std::string> before, after;
  std::string null_identity;
  int next = -1;
};

Report parse(const std::string& text) {
  Report r;
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    if (word == "before" || word == "after") {
      auto& list = word == "before" ? r.before : r.after;
      // The count is tested before the read, so the word after the third stays in the stream for
      // the outer loop.
      for (int i = 0; i < 3 && in >> word; ++i) list.push_back(word);
    } else if (word == "null") {
      in >> r.null_identity;
    } else if (word == "next") {
      in >> r.next;
    }
  }
  return r;
}

}  // namespace

TEST(EnsureStreams, UsableStreamsStayAsTheyAre) {
  Spawn s;
  s.argv = {zelvor::testing::fake_program("startup_probe"), "streams"};
  s.input = "";
  auto r = spawn_capture(s);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto rep = parse(r.out);
  ASSERT_EQ(rep.before.size(), 3u) << r.out;
  EXPECT_EQ(rep.before, rep.after);
  EXPECT_NE(rep.after[0], rep.null_identity) << "input is still the pipe";
  // With 0 to 2 in use, a newly opened file gets 3 or more; a report without this entry leaves -1
  // and fails too.
  EXPECT_GE(rep.next, 3);
}

TEST(EnsureStreams, ClosedDescriptorsGetTheNullDevice) {
#ifdef _WIN32
  GTEST_SKIP()
      << "Windows leaves a stream without a standard handle as it was; no null device takes its place.";
#endif
  zelvor::testing::TempDir dir;
  struct Case {
    bool in, out, err;
  } cases[] = {{true, false, false}, {false, false, true}, {true, false, true}, {true, true, true}};
  for (const auto& c : cases) {
    Spawn s;
    s.argv = {zelvor::testing::fake_program("startup_probe"), "streams"};
    s.close_stdin = c.in;
    s.close_stdout = c.out;
    s.close_stderr = c.err;
    // A probe whose output is closed cannot report through it, so the report goes to a file in all
    // cases.
    std::string file = dir.path() + "/report";
    s.env["STARTUP_PROBE_OUT"] = file;
    auto r = spawn_capture(s);
    ASSERT_EQ(r.exit_code, 0);
    auto rep = parse(zelvor::testing::read_file(file));
    ASSERT_EQ(rep.after.size(), 3u);
    // For {false, false, true}, descriptors 0 and 1 must keep their identity, while 2 must go from
    // "closed" to the null device.
    bool closed[3] = {c.in, c.out, c.err};
    for (int fd = 0; fd < 3; ++fd) {
      EXPECT_EQ(rep.before[fd] == "closed", closed[fd]) << fd;
      if (closed[fd])
        EXPECT_EQ(rep.after[fd], rep.null_identity) << fd;
      else
        EXPECT_EQ(rep.after[fd], rep.before[fd]) << fd;
    }
    EXPECT_GE(rep.next, 3) << "a file opened later never lands on a standard descriptor";
  }
}
