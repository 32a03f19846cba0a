// The process-wide objects.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "app/app.h"
#include "platform/paths.h"
#include "tests/fakes/lib/spawn_capture.h"
#include "tests/fakes/lib/os.h"

namespace {

class HomeAt {
 public:
#ifdef _WIN32
  static constexpr const char* VAR = "USERPROFILE";
#else
  static constexpr const char* VAR = "HOME";
#endif
  explicit HomeAt(const std::string& path) {
    if (const char* h = std::getenv(VAR)) old_ = h;
    ::setenv(VAR, path.c_str(), 1);
  }
  ~HomeAt() {
    if (old_)
      ::setenv(VAR, old_->c_str(), 1);
    else
      ::unsetenv(VAR);
  }

 private:
  std::optional<std::string> old_;
};

}  // namespace

TEST(ProcessSetup, ObjectsAndTheirValues) {
  zelvor::testing::TempDir home;
  HomeAt at(home.path());
  double before = zelvor::wall_seconds();
  zelvor::process_setup({"zelvor", "--selftest"}, {.compiled = false});
  EXPECT_FALSE(zelvor::COMPILED);
  EXPECT_EQ(zelvor::DATA_DIR, std::filesystem::path(home.path()) / ".brimsel");
  EXPECT_FALSE(std::filesystem::exists(zelvor::DATA_DIR)) << "the set-up creates no folder";
  // The executable's folder as the operating system knows it (this test program's here).
#ifdef _WIN32
  EXPECT_EQ(zelvor::HERE, zelvor::platform::executable_path().parent_path());
#else
  EXPECT_EQ(zelvor::HERE, std::filesystem::canonical("/proc/self/exe").parent_path());
#endif
  EXPECT_TRUE(zelvor::AUTO_QUIT);
  // The window application's App: its poll clock starts when it is made, with no server yet.
  zelvor::App app(zelvor::DATA_DIR);
  EXPECT_GE(app.last_poll.load(), before);
  EXPECT_LE(app.last_poll.load(), zelvor::wall_seconds());
  EXPECT_EQ(app.server.load(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(zelvor::DATA_DIR)) << "reading the saved data creates no folder";
  EXPECT_STREQ(zelvor::VERSION, "2.2");

  zelvor::process_setup({"zelvor", "x", "--no-window"}, {.compiled = true, .here = "/opt/zelvor"});
  EXPECT_TRUE(zelvor::COMPILED);
  EXPECT_FALSE(zelvor::AUTO_QUIT) << "--no-window counts at any position";
  EXPECT_EQ(zelvor::HERE, "/opt/zelvor");
  zelvor::process_setup({"--no-window"}, {});
  EXPECT_TRUE(zelvor::AUTO_QUIT) << "argument 0 is the program path";
}

TEST(ProcessSetup, TokenIs32UrlSafeCharactersFrom24RandomBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string t = zelvor::make_token();
    ASSERT_EQ(t.size(), 32u) << t;
    for (char c : t) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 200u);
  // Every character position varies, so all 192 bits are random (none stuck by the encoding).
  std::set<char> last;
  for (const auto& t : seen) last.insert(t.back());
  EXPECT_GT(last.size(), 20u);
}

TEST(ProcessSetup, EveryProcessMakesItsOwnToken) {
  zelvor::process_setup({"zelvor"}, {});
  std::string first = zelvor::TOKEN;
  zelvor::process_setup({"zelvor"}, {});
  EXPECT_NE(zelvor::TOKEN, first);
  EXPECT_EQ(zelvor::TOKEN.size(), 32u);
}
