// The process's settings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "app/app.h"
#include "platform/paths.h"
#include "tests/fakes/lib/spawn_capture.h"
#include "tests/fakes/lib/os.h"
#include "platform/clock.h"

namespace {

// Checks the settings that process_setup makes from the arguments and the build facts, the tokens
// in them, and the first state of an App built on them. HomeAt points the home variable at another
// folder and, when it is destroyed, puts the old value back or removes a variable that was not
// set. The environment belongs to the whole process, so the guard must be made before
// process_setup reads it.
class HomeAt {
 public:
#ifdef _WIN32
  static constexpr const char* VAR = "USERPROFILE";
#else
  static constexpr const char* VAR = "HOME";
#endif
  explicit HomeAt(const std::string& path) {
    // Copied into a string at once, since the setenv below may make the pointer from getenv
    // invalid.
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

TEST(ProcessSetup, SettingsAndTheirValues) {
  zelvor::testing::TempDir home;
  HomeAt at(home.path());
  // Read before the App is made, so that its first poll time must lie between this reading and a
  // later one.
  double before = zelvor::platform::wall_clock();
  const zelvor::ProcessSettings s = zelvor::process_setup({"zelvor", "--selftest"}, {.compiled = false});
  EXPECT_FALSE(s.compiled);
  EXPECT_EQ(s.data_dir, std::filesystem::path(home.path()) / ".brimsel");
  EXPECT_FALSE(std::filesystem::exists(s.data_dir)) << "the set-up creates no folder";
  // The executable's folder as the operating system knows it (this test program's here).
#ifdef _WIN32
  EXPECT_EQ(s.here, zelvor::platform::executable_path().parent_path());
#else
  EXPECT_EQ(s.here, std::filesystem::canonical("/proc/self/exe").parent_path());
#endif
  EXPECT_TRUE(s.auto_quit);
  // The window application's App: its poll clock starts when it is made, with no server yet.
  zelvor::App app(s);
  EXPECT_EQ(app.settings.token, s.token);
  EXPECT_GE(app.last_poll.load(), before);
  EXPECT_LE(app.last_poll.load(), zelvor::platform::wall_clock());
  EXPECT_EQ(app.server.load(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(s.data_dir)) << "reading the saved data creates no folder";
  EXPECT_STREQ(zelvor::VERSION, "2.2");

  auto installed =
      zelvor::process_setup({"zelvor", "x", "--no-window"}, {.compiled = true, .here = "/opt/zelvor"});
  EXPECT_TRUE(installed.compiled);
  EXPECT_FALSE(installed.auto_quit) << "--no-window counts at any position";
  EXPECT_EQ(installed.here, "/opt/zelvor");
  EXPECT_TRUE(zelvor::process_setup({"--no-window"}, {}).auto_quit) << "argument 0 is the program path";
}

TEST(ProcessSetup, TokenIs32UrlSafeCharactersFrom24RandomBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string t = zelvor::make_token();
    // 24 bytes are 192 bits, and at 6 bits a character they fill exactly 32 characters without
    // padding.
    ASSERT_EQ(t.size(), 32u) << t;
    for (char c : t) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 200u);
  // Every character position varies, so all 192 bits are random (none stuck by the encoding).
  std::set<char> last;
  for (const auto& t : seen) last.insert(t.back());
  // With 64 possible characters, 200 random tokens show about 61 different last ones, so 20 is a
  // wide margin against chance.
  EXPECT_GT(last.size(), 20u);
}

TEST(ProcessSetup, EveryProcessMakesItsOwnToken) {
  // The token is made anew by each call, so two calls here stand for two processes.
  std::string first = zelvor::process_setup({"zelvor"}, {}).token;
  std::string second = zelvor::process_setup({"zelvor"}, {}).token;
  EXPECT_NE(second, first);
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(second.size(), 32u);
}
