// The self-test: its checks in process, and the real program with files removed and report paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/selftest.h"
#include "platform/error.h"
#include "tests/fakes/lib/files.h"
#include "tests/fakes/lib/spawn_capture.h"
#include "tests/fakes/lib/os.h"

namespace fs = std::filesystem;
using namespace zelvor;
using namespace zelvor::testing;

namespace {

// A text file, its Windows line ends read as "\n".
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return zelvor::testing::lf_lines(std::string(std::istreambuf_iterator<char>(in), {}));
}

// A copy of the built program with its two data files, so that files can be taken away.
struct ProgramCopy {
  zelvor::testing::TempDir dir;
  fs::path exe() const {
    return fs::path(dir.path()) / (std::string("zelvor") + zelvor::testing::EXE_SUFFIX);
  }
  ProgramCopy() {
    fs::path built = ZELVOR_EXE;
    fs::copy_file(built, exe());
    fs::copy_file(built.parent_path() / "ui.html", fs::path(dir.path()) / "ui.html");
    fs::copy_file(built.parent_path() / "places.json", fs::path(dir.path()) / "places.json");
  }
  zelvor::testing::Spawned run(std::vector<std::string> args) {
    zelvor::testing::Spawn s;
    s.argv = {exe().string()};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.env["HOME"] = dir.path();
    s.env["USERPROFILE"] = dir.path();
    // A place search that reaches the service must stay on this machine.
    s.env["ZELVOR_SERVICE_URL"] = "https://127.0.0.1:9";
    s.env["ZELVOR_ADB_URL"] = "https://127.0.0.1:9/platform-tools.zip";
    s.limit = std::chrono::milliseconds(60000);
    auto r = zelvor::testing::spawn_capture(s);
    // The report's lines as the program's text-mode output ends them on Windows compare as "\n".
    r.out = zelvor::testing::lf_lines(r.out);
    return r;
  }
};

}  // namespace

TEST(SelftestReport, ChecksInOrderAndEachFailureOnItsLine) {
  zelvor::testing::TempDir dir;
  fs::path here = dir.path();
  write_file(here / "ui.html", "<html>ok</html>");
  write_file(here / "places.json", "{}");
  SelftestSetup s;
  s.here = here;
  s.places = here / "places.json";
  int searched = 0;
  s.search = [&](const std::string& text) {
    EXPECT_EQ(text, "Paris, France");
    ++searched;
  };
  s.components = {{"crypto", [] {}}, {"worker", [] {}}};
  EXPECT_EQ(selftest_report(s), "SELFTEST OK");
  EXPECT_EQ(searched, 1);

  // A component that does not initialise stops the loading at it; later checks still run.
  bool later_loaded = false;
  s.components = {{"crypto", [] {}},
                  {"tunnel", [] { throw Error(Kind::ImportError, "lwIP did not start"); }},
                  {"worker", [&] { later_loaded = true; }}};
  s.search = [](const std::string&) {
    throw runtime_error("Search is not reachable. Check your internet and try again.");
  };
  write_file(here / "ui.html", std::string("bad \xff\xfe bytes"));
  EXPECT_EQ(selftest_report(s),
            "SELFTEST FAILED\n"
            "imports: ImportError: tunnel: lwIP did not start\n"
            "ui.html: UnicodeDecodeError: 'utf-8' codec can't decode ui.html\n"
            "city list: RuntimeError: Search is not reachable. Check your internet and try again.");
  EXPECT_FALSE(later_loaded);

  // A missing place list fails without a search.
  fs::remove(here / "places.json");
  write_file(here / "ui.html", "fine");
  s.components = {};
  s.search = [&](const std::string&) { ++searched; };
  std::string report = selftest_report(s);
  EXPECT_EQ(report.rfind("SELFTEST FAILED\ncity list: FileNotFoundError: ", 0), 0u) << report;
  EXPECT_EQ(searched, 1);
}

TEST(SelftestReport, ThePhoneComponentsInitialise) {
  for (const auto& [name, load] : phone_components()) EXPECT_NO_THROW(load()) << name;
}

TEST(SelftestProgram, AllPresent) {
  ProgramCopy p;
  auto r = p.run({"--selftest"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "SELFTEST OK\n");
}

TEST(SelftestProgram, FilesRemovedAndReportPaths) {
  ProgramCopy p;
  fs::path home = p.dir.path();
  fs::remove(home / "ui.html");
  {
    auto r = p.run({"--selftest", "--selftest-out=" + (home / "one.txt").string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out.rfind("SELFTEST FAILED\nui.html: ", 0), 0u) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
    EXPECT_EQ(read(home / "one.txt") + "\n", r.out);
  }
  fs::remove(home / "places.json");
  fs::create_directories(home / "a=b");
  auto r =
      p.run({"--selftest-out=" + (home / "two.txt").string(), "--selftest",
             "--selftest-out=" + (home / "missing" / "x.txt").string(),
             "--selftest-out=" + (home / "a=b" / "three.txt").string(), "--selftest-out", "--selftest-out="});
  EXPECT_EQ(r.exit_code, 1);
  std::istringstream lines(r.out);
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  ASSERT_EQ(got.size(), 3u) << r.out;
  EXPECT_EQ(got[0], "SELFTEST FAILED");
  EXPECT_EQ(got[1].rfind("ui.html: ", 0), 0u);
  EXPECT_EQ(got[2].rfind("city list: ", 0), 0u);
  // Both writable paths hold the same report (no line break after the last line); the one in a missing
  // folder is skipped without changing the outcome; a path with a further "=" is taken whole.
  EXPECT_EQ(read(home / "two.txt") + "\n", r.out);
  EXPECT_EQ(read(home / "a=b" / "three.txt") + "\n", r.out);
  EXPECT_FALSE(fs::exists(home / "missing"));
}
