// The repair of Apple's components on a scripted Windows PC: the order of its steps, the system's own winget,
// the download from a fake HTTPS server with a certificate authority made for the test, the signature rules,
// the folders it uses, the marker file and the Install button.
#include <gtest/gtest.h>

#include "app/pc_setup.h"
#include "tests/fakes/lib/fake_https.h"
#include "tests/fakes/lib/files.h"
#include "tests/windows_setup/fake_pc.h"

using namespace zelvor::windows_setup;
using zelvor::testing::encoded_script;
using zelvor::testing::FakePc;
using zelvor::testing::read_file;
using zelvor::testing::sc_state;
using zelvor::testing::TempFolder;
using zelvor::testing::write_file;
namespace fs = std::filesystem;

namespace {

// The signature rules look at the O part of this subject, not at CN or OU, so changing O here
// would make the default package refused.
const std::string APPLE_SUBJECT =
    "CN=Apple Inc., OU=Digital Signing, O=Apple Inc., L=Cupertino, S=California, C=US";
// The user's own alias of winget, first on the search path: never run with administrator rights.
const std::string USER_WINGET = "C:\\Users\\u\\AppData\\Local\\Microsoft\\WindowsApps\\winget.exe";
// The default winget, version 1.22.10861.0. Tests that plant others choose their versions to rank
// above or below it.
const std::string WINGET_FOLDER = "Microsoft.DesktopAppInstaller_1.22.10861.0_x64__8wekyb3d8bbwe";

// "status|subject" as the system's signature check gives them.
Signature signature_of(const std::string& text) {
  // Split at the first bar only. Without a bar the whole text is the status and the subject is
  // empty, which is how the bare "Valid" case comes to have no signer.
  size_t bar = text.find('|');
  if (bar == std::string::npos) return {text, ""};
  return {text.substr(0, bar), text.substr(bar + 1)};
}
const std::string PACKAGE_PATH = "/AppleMobileDeviceSupport64.msi";

// A Windows PC whose services react to the repair's commands, with the package served over HTTPS. Every
// step that changes something is written to `steps`, and so is each new content of the marker file, in the
// order they happen.
struct FakeWindows : FakePc {
  // Declared before the other members because the constructor builds every system folder below it.
  TempFolder root;
  zelvor::fakes::FakeHttpsServer server;
  // The text is handed to sc_state for each query, and react() changes it when a start or an
  // install takes effect, so the repair sees its own progress only by asking again.
  std::string amds = "missing";  // "missing", "STOPPED", "START_PENDING", "RUNNING"
  std::string bonjour = "missing";
  bool start_works = true;  // "sc start" brings a stopped service up
  bool msiexec_installs = true;
  bool winget_installs_amds = true;
  bool winget_installs_bonjour = true;
  // A test that leaves this alone gets a package that passes the signature rules.
  std::string signature = "Valid|" + APPLE_SUBJECT;  // the system's answer about the package
  // Large enough to get past the size rule, which refuses 1'000'000 bytes; a smaller default would
  // never reach the signature step.
  std::string package = std::string(1'500'000, 'm');
  std::vector<std::string> steps;
  // The marker's content when it was last looked at. Empty stands for no file, so a marker that
  // never appears adds no step.
  std::string marker_seen;

  FakeWindows() {
    // Filled by position: System32, Windows, ProgramData, Program Files. Swapping two would send
    // the repair to the wrong folder.
    folders = {root / "Windows" / "System32", root / "Windows", root / "ProgramData", root / "Program Files"};
    // Has to exist beforehand: a download into an absent folder fails before any request is sent.
    fs::create_directories(root / "ProgramData" / "Zelvor");
    plant_winget(WINGET_FOLDER);
    // What the user's account controls, which the repair must not follow.
    env["SystemRoot"] = "D:\\Planted";
    env["ProgramData"] = "D:\\Planted";
    env["ProgramFiles"] = "D:\\Planted";
    // Running this one would reach the end of react() and fail the test as an unexpected command.
    on_path["winget"] = USER_WINGET;
    server.route(PACKAGE_PATH, {200, package, "application/octet-stream"});
    // This function and the next one keep a pointer to the object, so a FakeWindows must not be
    // copied or moved once built.
    answer = [this](const Command& c) { return react(c); };
    sign = [this](const fs::path& file) {
      // The package must lie directly in the data folder, not in the user's temporary folder or a
      // subfolder.
      EXPECT_EQ(file.parent_path(), temp());
      // Compared inside EXPECT_TRUE so that a mismatch does not print more than a megabyte of
      // content.
      EXPECT_TRUE(read_file(file) == package) << "the downloaded package is checked";
      steps.push_back("signature");
      return signature_of(signature);
    };
  }

  zelvor::windows_setup::Pc windows_pc() {
    // True asks for the Windows behaviour; the Linux test at the end passes false.
    auto p = pc(true);
    p.msi_urls = {server.base() + PACKAGE_PATH};
    // Looks at the marker before adding its own step, so a marker written earlier stands before
    // the download in the trace.
    p.download = [this](const std::string& url, const std::function<void(std::string_view)>& sink) {
      note_marker();
      steps.push_back("download");
      // The real HTTPS download runs here. Only the certificate authority is replaced, by the one
      // the test server was made with.
      zelvor::download_https(url, sink, server.ca_file());
    };
    return p;
  }

  // The served body and `package` have to change together, because the signature and msiexec
  // checks compare the downloaded file with `package`.
  void serve(std::string body) {
    package = std::move(body);
    server.route(PACKAGE_PATH, {200, package, "application/octet-stream"});
  }

  fs::path apps() const { return root / "Program Files" / "WindowsApps"; }
  // The system's winget in a package folder of that name.
  fs::path winget(const std::string& folder = WINGET_FOLDER) const { return apps() / folder / "winget.exe"; }
  // The program goes both onto the disk and into the fake's `files`; remove_winget() has to take
  // it out of both again.
  fs::path plant_winget(const std::string& folder) {
    fs::create_directories(apps() / folder);
    write_file(winget(folder), "winget");
    files.insert(winget(folder));
    return winget(folder);
  }
  void remove_winget() {
    fs::remove_all(apps());
    // Empties the whole set, not just winget's entry, so anything else a test put there is gone
    // too.
    files.clear();
  }

  fs::path temp() const { return root / "ProgramData" / "Zelvor"; }
  fs::path marker() const { return root / "ProgramData" / "Zelvor" / "apple-installed.json"; }
  std::string marker_text() const { return fs::exists(marker()) ? read_file(marker()) : ""; }

  // The marker is polled, not watched: a change is noted just before the next command or download,
  // or in trace(). Two changes between two looks would show as one step.
  void note_marker() {
    std::string now = marker_text();
    if (now != marker_seen) steps.push_back("marker " + now);
    marker_seen = now;
  }

  std::optional<std::string> react(const Command& c) {
    note_marker();
    const auto& a = c.argv;
    // Queries change nothing and so leave no step. A query of any other service falls through to
    // the failure at the end.
    if (a.size() == 3 && a[0] == program("sc") && a[1] == "query") {
      if (a[2] == APPLE_SERVICE) return sc_state(amds);
      if (a[2] == BONJOUR_SERVICE) return sc_state(bonjour);
    }
    // The reply is empty whether or not the start works; the repair has to learn the outcome from
    // the next query.
    if (a == std::vector<std::string>{program("sc"), "start", APPLE_SERVICE}) {
      steps.push_back("sc start");
      EXPECT_EQ(c.limit, std::chrono::seconds(30));
      // A missing service stays missing: starting cannot stand in for installing.
      if ((amds == "STOPPED" || amds == "START_PENDING") && start_works) amds = "RUNNING";
      return "";
    }
    // Only the default folder's program is accepted. A winget started from another folder, even
    // one planted by a test, ends as an unexpected command.
    if (a.size() == 8 && path_from_utf8(a[0]) == winget()) {
      // a[0] and a[4] are compared with themselves because the path was matched above and the
      // package id is sorted out below; the other six arguments are what is checked.
      EXPECT_EQ(a, (std::vector<std::string>{a[0], "install", "-e", "--id", a[4], "--silent",
                                             "--accept-package-agreements", "--accept-source-agreements"}));
      steps.push_back("winget " + a[4]);
      if (a[4] == WINGET_APPLE_ID) {
        EXPECT_EQ(c.limit, std::chrono::seconds(600));
        // The service runs as soon as winget returns, so a working install needs no waiting and
        // the expected number of sleeps is 0.
        if (winget_installs_amds) amds = "RUNNING";
      } else if (a[4] == WINGET_BONJOUR_ID) {
        EXPECT_EQ(c.limit, std::chrono::seconds(300));
        if (winget_installs_bonjour) bonjour = "RUNNING";
      } else {
        ADD_FAILURE() << "unexpected package " << a[4];
      }
      return "";
    }
    // Six arguments: the program, /i, the package and three switches. The program must be the one
    // in the system folder.
    if (a.size() == 6 && a[0] == program("msiexec")) {
      EXPECT_EQ(a[1], "/i");
      fs::path msi = path_from_utf8(a[2]);
      // The package must outlive its signature check and still be unchanged here; deleting or
      // releasing it before msiexec ends would break this.
      EXPECT_TRUE(fs::exists(msi)) << "msiexec gets the tested package";
      EXPECT_TRUE(read_file(msi) == package);
      EXPECT_TRUE(holding.count(msi)) << "the package is held against writes while msiexec runs";
      EXPECT_EQ(std::vector<std::string>(a.begin() + 3, a.end()),
                (std::vector<std::string>{"/qn", "/norestart", "INSTALL_DRIVERS=1"}));
      EXPECT_EQ(c.limit, std::chrono::seconds(600));
      steps.push_back("msiexec");
      // Installs whatever it is given, so a package with a bad signature has to be stopped before
      // this command.
      if (msiexec_installs) amds = "RUNNING";
      return "";
    }
    ADD_FAILURE() << "unexpected command " << a[0];
    // Also fails the test, so a new command in the repair needs its own branch here.
    return std::nullopt;
  }

  // The trace after the run, with the marker's last change.
  std::vector<std::string> trace() {
    // A marker written after the last command has no later command to note it. Without this look
    // the final marker step would be absent, so tests compare trace() and not `steps`.
    note_marker();
    return steps;
  }
  // No package left in the folder (the marker may be there).
  bool temp_empty() const {
    // The iterator throws when the folder does not exist, so this is only for tests that leave it
    // in place.
    for (const auto& e : fs::directory_iterator(temp()))
      if (e.path().extension() == ".msi") return false;
    return true;
  }
};

}  // namespace

TEST(RepairApple, StepsInOrder) {
  // The four flags are: a system winget exists, it installs the service, "sc start" works, msiexec
  // works. An empty signature keeps Apple's. A service that never starts gets 21 starts with 20
  // sleeps, one start more than passes. The marker names only what the repair installed itself: a
  // service that was merely started is not recorded, so that case ends with bonjour alone. Bonjour
  // is installed when it is stopped as well as when it is missing.
  struct Case {
    const char* what;
    std::string amds, bonjour;
    bool winget, winget_amds, start_works, msiexec;
    std::string signature;
    std::vector<std::string> steps;
    bool result;
    int sleeps;
  } cases[] = {
      {"already running: nothing at all, not even Bonjour",
       "RUNNING",
       "missing",
       true,
       true,
       true,
       true,
       "",
       {},
       true,
       0},
      {"stopped: one start, no package, no marker",
       "STOPPED",
       "RUNNING",
       true,
       true,
       true,
       true,
       "",
       {"sc start"},
       true,
       0},
      {"stopped and does not start: 20 passes", "STOPPED", "RUNNING", true, true, false, true, "",
       std::vector<std::string>(21, "sc start"), false, 20},
      {"start pending counts as stopped",
       "START_PENDING",
       "RUNNING",
       false,
       true,
       true,
       true,
       "",
       {"sc start"},
       true,
       0},
      {"stopped, Bonjour missing: started, then Bonjour by winget",
       "STOPPED",
       "missing",
       true,
       true,
       true,
       true,
       "",
       {"sc start", "winget Apple.Bonjour", R"(marker {"bonjour": true})"},
       true,
       0},
      {"missing, winget works: no download; marker amds, then Bonjour by winget",
       "missing",
       "STOPPED",
       true,
       true,
       true,
       true,
       "",
       {"winget Apple.AppleMobileDeviceSupport", R"(marker {"amds": true})", "winget Apple.Bonjour",
        R"(marker {"amds": true, "bonjour": true})"},
       true,
       0},
      {"missing, no system winget: the package at once; no Bonjour without winget",
       "missing",
       "missing",
       false,
       false,
       true,
       true,
       "",
       {"download", "signature", "msiexec", R"(marker {"amds": true})"},
       true,
       0},
      {"missing, winget does not help: 30 passes, then the package",
       "missing",
       "RUNNING",
       true,
       false,
       true,
       true,
       "",
       {"winget Apple.AppleMobileDeviceSupport", "download", "signature", "msiexec",
        R"(marker {"amds": true})"},
       true,
       30},
      {"missing, package signed by someone else: not installed",
       "missing",
       "missing",
       false,
       false,
       true,
       true,
       "Valid|CN=Apple Inc Fan Club, O=Apple Inc Fan Club, C=US",
       {"download", "signature"},
       false,
       0},
      {"missing, msiexec does not help: 40 passes, no marker",
       "missing",
       "missing",
       false,
       false,
       true,
       false,
       "",
       {"download", "signature", "msiexec"},
       false,
       40},
  };
  for (const auto& c : cases) {
    // A new PC, folder and server for each case, since steps, sleeps and requests add up over the
    // object's life.
    FakeWindows w;
    w.amds = c.amds;
    w.bonjour = c.bonjour;
    if (!c.winget) w.remove_winget();  // the user's alias stays on the search path
    w.winget_installs_amds = c.winget_amds;
    w.start_works = c.start_works;
    w.msiexec_installs = c.msiexec;
    if (!c.signature.empty()) w.signature = c.signature;
    EXPECT_EQ(repair_apple(w.windows_pc()), c.result) << c.what;
    // The trace is compared whole, so an extra step or a changed order fails as well as an absent
    // one.
    EXPECT_EQ(w.trace(), c.steps) << c.what;
    EXPECT_EQ(static_cast<int>(w.slept.size()), c.sleeps) << c.what;
    // The number of sleeps therefore equals the seconds waited.
    for (auto d : w.slept) EXPECT_EQ(d, std::chrono::seconds(1));
    EXPECT_TRUE(w.temp_empty()) << c.what << ": every package is deleted after its test or its install";
    EXPECT_TRUE(w.holding.empty()) << c.what << ": the package is let go";
    // Counts the requests that reached the server, so a step called "download" stands for exactly
    // one real request for the package.
    size_t downloads = 0;
    for (const auto& r : w.server.requests()) downloads += r.path == PACKAGE_PATH;
    // std::count gives a signed number, hence the cast before the two are compared.
    EXPECT_EQ(static_cast<std::ptrdiff_t>(downloads), std::count(c.steps.begin(), c.steps.end(), "download"))
        << c.what;
  }
}

TEST(RepairApple, BonjourThatWingetDoesNotBringIsNotMarked) {
  FakeWindows w;
  w.bonjour = "missing";
  w.winget_installs_bonjour = false;
  // Bonjour is an extra: its failure does not change the result once Apple's service runs.
  EXPECT_TRUE(repair_apple(w.windows_pc()));
  // The marker stays at amds alone, since it records what is there afterwards and not what was
  // tried.
  EXPECT_EQ(w.trace(), (std::vector<std::string>{"winget Apple.AppleMobileDeviceSupport",
                                                 R"(marker {"amds": true})", "winget Apple.Bonjour"}));
}

// Only a winget that the system owns runs: a package folder or program that others can change is passed over
// for the next older one that the system owns, or, when there is none, winget is not run at all.
TEST(RepairApple, WingetOnlyFromAFolderTheSystemOwns) {
  // 1.21 ranks below the default 1.22, so it is reached only after that one has been passed over.
  const std::string older = "Microsoft.DesktopAppInstaller_1.21.3482.0_x64__8wekyb3d8bbwe";
  // The folder and the program are refused in turn, because either one alone must be enough to
  // pass the package over.
  for (bool program_refused : {false, true}) {
    FakeWindows w;
    w.plant_winget(older);
    if (program_refused)
      w.others_can_change.insert(w.winget());
    else
      w.others_can_change.insert(w.winget().parent_path());
    auto pc = w.windows_pc();
    EXPECT_EQ(system_winget(pc), utf8_of_path(w.winget(older)));
    // The line names the program in both rounds, even when it is the folder that others can
    // change.
    EXPECT_EQ(w.said, std::vector<std::string>{"Not using " + utf8_of_path(w.winget()) +
                                               ": only administrators may be able to change it."});

    // Now both versions are refused. The Pc made above sees the change because it asks the fake at
    // the time of each check.
    w.others_can_change.insert(program_refused ? w.winget(older) : w.winget(older).parent_path());
    // The direct call above has already left a line, which would spoil the count below.
    w.said.clear();
    w.bonjour = "missing";
    EXPECT_TRUE(repair_apple(pc));
    EXPECT_EQ(w.trace(),
              (std::vector<std::string>{"download", "signature", "msiexec", R"(marker {"amds": true})"}))
        << "no winget at all: the user's alias is never the fallback";
    // One line for each refused version. Looking for winget a second time in the same repair would
    // give four.
    EXPECT_EQ(w.said.size(), 2u);
  }
}

TEST(SystemWinget, NewestPackageFolderFirst) {
  // A version is four numbers, each from 0 to 65535, compared part by part: 1.22.10861 beats
  // 1.22.9861, and 1.02 counts as 1.2 and beats 1.1.65535. 65536 is out of range, and 4294967297
  // is there because it would wrap to 1 in 32 bits. Case, publisher and the end of the name must
  // match exactly. Names that do not fit are left out, not sorted last; for equal versions arm64
  // comes before x64.
  struct Case {
    const char* what;
    std::vector<std::string> names, newest_first;
  } cases[] = {
      {"numbers, not text, decide",
       {"Microsoft.DesktopAppInstaller_1.9.25200.0_x64__8wekyb3d8bbwe",
        "Microsoft.DesktopAppInstaller_1.22.10861.0_x64__8wekyb3d8bbwe",
        "Microsoft.DesktopAppInstaller_1.22.9861.0_x64__8wekyb3d8bbwe",
        "Microsoft.DesktopAppInstaller_1.22.10861.1_x64__8wekyb3d8bbwe"},
       {"Microsoft.DesktopAppInstaller_1.22.10861.1_x64__8wekyb3d8bbwe",
        "Microsoft.DesktopAppInstaller_1.22.10861.0_x64__8wekyb3d8bbwe",
        "Microsoft.DesktopAppInstaller_1.22.9861.0_x64__8wekyb3d8bbwe",
        "Microsoft.DesktopAppInstaller_1.9.25200.0_x64__8wekyb3d8bbwe"}},
      {"leading zeros and the largest part",
       {"Microsoft.DesktopAppInstaller_1.02.0.0_x64__8wekyb3d8bbwe",
        "Microsoft.DesktopAppInstaller_1.10.0.0_x64__8wekyb3d8bbwe",
        "Microsoft.DesktopAppInstaller_1.1.65535.0_x64__8wekyb3d8bbwe"},
       {"Microsoft.DesktopAppInstaller_1.10.0.0_x64__8wekyb3d8bbwe",
        "Microsoft.DesktopAppInstaller_1.02.0.0_x64__8wekyb3d8bbwe",
        "Microsoft.DesktopAppInstaller_1.1.65535.0_x64__8wekyb3d8bbwe"}},
      {"arm64 too; one version of two architectures in a fixed order",
       {"Microsoft.DesktopAppInstaller_1.22.1.0_x64__8wekyb3d8bbwe",
        "Microsoft.DesktopAppInstaller_1.22.1.0_arm64__8wekyb3d8bbwe",
        "Microsoft.DesktopAppInstaller_1.21.1.0_arm64__8wekyb3d8bbwe"},
       {"Microsoft.DesktopAppInstaller_1.22.1.0_arm64__8wekyb3d8bbwe",
        "Microsoft.DesktopAppInstaller_1.22.1.0_x64__8wekyb3d8bbwe",
        "Microsoft.DesktopAppInstaller_1.21.1.0_arm64__8wekyb3d8bbwe"}},
      {"other packages, other publishers, resource and neutral packages, broken versions",
       {"Microsoft.DesktopAppInstaller_1.22.1.0_neutral__8wekyb3d8bbwe",
        "Microsoft.DesktopAppInstaller_1.22.1.0_neutral_split.scale-100_8wekyb3d8bbwe",
        "Microsoft.DesktopAppInstaller_1.22.1.0_x86__8wekyb3d8bbwe",
        "Microsoft.DesktopAppInstaller_1.30.0.0_x64__0123456789abc",
        "microsoft.desktopappinstaller_1.30.0.0_x64__8wekyb3d8bbwe",
        "Microsoft.DesktopAppInstallerX_1.30.0.0_x64__8wekyb3d8bbwe",
        "Microsoft.WindowsTerminal_1.30.0.0_x64__8wekyb3d8bbwe",
        "Microsoft.DesktopAppInstaller_1.30.0_x64__8wekyb3d8bbwe",
        "Microsoft.DesktopAppInstaller_1.30.0.0.0_x64__8wekyb3d8bbwe",
        "Microsoft.DesktopAppInstaller_1.30..0_x64__8wekyb3d8bbwe",
        "Microsoft.DesktopAppInstaller_1.30.0.65536_x64__8wekyb3d8bbwe",
        "Microsoft.DesktopAppInstaller_1.30.0.4294967297_x64__8wekyb3d8bbwe",
        "Microsoft.DesktopAppInstaller_1.30.0.-1_x64__8wekyb3d8bbwe",
        "Microsoft.DesktopAppInstaller_1.30.0. 1_x64__8wekyb3d8bbwe",
        "Microsoft.DesktopAppInstaller_1.30.0.1_x64__8wekyb3d8bbwe.old",
        "Microsoft.DesktopAppInstaller__x64__8wekyb3d8bbwe", "Microsoft.DesktopAppInstaller___8wekyb3d8bbwe",
        "Microsoft.DesktopAppInstaller_1.2.3.4_x64__8wekyb3d8bbwe"},
       {"Microsoft.DesktopAppInstaller_1.2.3.4_x64__8wekyb3d8bbwe"}},
      {"none", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(winget_packages_newest_first(c.names), c.newest_first) << c.what;
}

// The folder walk over a real folder: the newest package folder that holds winget.exe.
TEST(SystemWinget, WalksProgramFiles) {
  // The constructor has already planted 1.22.10861.0, the one expected to win.
  FakeWindows w;
  w.plant_winget("Microsoft.DesktopAppInstaller_1.9.1.0_x64__8wekyb3d8bbwe");
  fs::create_directories(w.apps() / "Microsoft.DesktopAppInstaller_1.30.0.0_x64__8wekyb3d8bbwe");  // empty
  // A higher number that must not count: neutral packages are dropped by their name before the
  // disk is asked for a program.
  fs::create_directories(w.apps() / "Microsoft.DesktopAppInstaller_1.40.0.0_neutral__8wekyb3d8bbwe");
  auto pc = w.windows_pc();
  EXPECT_EQ(system_winget(pc), utf8_of_path(w.winget()));
  EXPECT_TRUE(w.said.empty());
  // The folder is checked before the program. The empty 1.30 folder is not checked at all, and the
  // walk stops at the first winget that passes, so 1.9 is not checked either.
  EXPECT_EQ(w.owned_checked, (std::vector<fs::path>{w.winget().parent_path(), w.winget()}));
  // An unknown Program Files folder must end the search; an empty path joined with a name would be
  // looked up below the current folder.
  pc.folders.program_files.clear();
  EXPECT_EQ(system_winget(pc), "") << "no Program Files: no winget";
}

// The system's own test of who may change the package folder and the program, on this machine's file
// system: a folder the user made is the user's.
TEST(SystemWinget, RealCheckRefusesWhatTheUserCanChange) {
  TempFolder root;
  const std::string name = "Microsoft.DesktopAppInstaller_1.22.1.0_x64__8wekyb3d8bbwe";
  fs::path folder = root / "WindowsApps" / name;
  fs::create_directories(folder);
  write_file(folder / "winget.exe", "winget");
  // Unlike the other tests this uses the program's own checks on the disk; only the Program Files
  // folder and the output are replaced.
  Pc pc = default_pc();
  pc.folders.program_files = root.path();
  pc.say = [](const std::string&) {};
#ifdef _WIN32
  // The temporary folder belongs to the user, who may change it.
  EXPECT_EQ(system_winget(pc), "");
#else
  // On POSIX the process's own folders count as an administrator's: refused once others may write there.
  EXPECT_EQ(system_winget(pc), utf8_of_path(folder / "winget.exe"));
  // One permission is added at a time and taken back afterwards, so each refusal has a single
  // cause.
  fs::permissions(folder, fs::perms::others_write, fs::perm_options::add);
  EXPECT_EQ(system_winget(pc), "");
  fs::permissions(folder, fs::perms::others_write, fs::perm_options::remove);
  fs::permissions(folder / "winget.exe", fs::perms::group_write, fs::perm_options::add);
  EXPECT_EQ(system_winget(pc), "");
  fs::permissions(folder / "winget.exe", fs::perms::group_write, fs::perm_options::remove);
  // A link at the package folder is not the system's folder.
  fs::path real = root / "elsewhere";
  // The real folder keeps its accepted permissions and its winget.exe, so the link in its place is
  // the one thing that can cause the refusal.
  fs::rename(folder, real);
  fs::create_directory_symlink(real, folder);
  EXPECT_EQ(system_winget(pc), "");
#endif
}

TEST(RepairApple, RefusesAFolderOthersCanChange) {
  FakeWindows w;
  // Without winget the repair goes straight to the package, the step that needs the data folder.
  w.remove_winget();
  w.admin_only = false;
  EXPECT_FALSE(repair_apple(w.windows_pc()));
  EXPECT_EQ(w.trace(), std::vector<std::string>{}) << "nothing downloaded, nothing installed";
  EXPECT_TRUE(w.server.requests().empty());
  // The folder is checked once, and the refusal ends the repair before a file is made in it.
  EXPECT_EQ(w.admin_checked, std::vector<fs::path>{w.temp()});
  EXPECT_EQ(w.said, std::vector<std::string>{"Not using " + utf8_of_path(w.temp()) +
                                             ": only administrators may be able to change it."});
}

TEST(DownloadAppleMsi, SignatureAndSizeRules) {
  // The status must be exactly "Valid" and the subject must have one O part that is exactly "Apple
  // Inc.", with or without quotes. A comma inside quotes does not split: O="Apple Inc., O=Apple
  // Inc." is one long value and is refused. A second O part, another case or an unpaired quote is
  // refused too. The size must be above 1'000'000 bytes: 1'000'001 passes, 1'000'000 does not.
  struct Case {
    std::string answer;
    std::size_t size;
    bool accepted;
  } cases[] = {
      {"Valid|" + APPLE_SUBJECT, 1'000'001, true},
      {"Valid|" + APPLE_SUBJECT, 1'000'000, false},
      {"Valid|O=Apple Inc.", 1'200'000, true},
      {"Valid|CN=\"Apple Inc., Cupertino\", O=Apple Inc., C=US", 1'200'000, true},
      {"Valid|CN=Apple Inc., O=\"Apple Inc.\", C=US", 1'200'000, true},
      {"NotSigned|", 1'200'000, false},
      {"HashMismatch|" + APPLE_SUBJECT, 1'200'000, false},
      {"UnknownError|" + APPLE_SUBJECT, 1'200'000, false},
      {"valid|" + APPLE_SUBJECT, 1'200'000, false},
      {"Valid", 1'200'000, false},
      {"", 1'200'000, false},
      {"Valid|CN=Apple Inc Fan Club, O=Apple Inc Fan Club, C=US", 1'200'000, false},
      {"Valid|CN=Apple Inc., O=Apple Inc Fan Club, C=US", 1'200'000, false},
      {"Valid|CN=Apple Inc., OU=Apple Inc., C=US", 1'200'000, false},
      {"Valid|O=\"Apple Inc., O=Apple Inc.\", C=US", 1'200'000, false},
      {"Valid|O=Apple Inc., O=Someone Else", 1'200'000, false},
      {"Valid|O=apple inc.", 1'200'000, false},
      {"Valid|O=Apple Inc", 1'200'000, false},
      {"Valid|O=Apple Inc.\"", 1'200'000, false},
      {"Valid|O=\"Apple Inc.", 1'200'000, false},
      {"Valid|Apple Inc.", 1'200'000, false},
  };
  for (const auto& c : cases) {
    FakeWindows w;
    // Replaces the default package, whose size would pass in every case.
    w.serve(std::string(c.size, 'p'));
    w.signature = c.answer;
    auto got = download_apple_msi(w.windows_pc());
    EXPECT_EQ(got.has_value(), c.accepted) << c.answer << " " << c.size;
    // A package too small to be Apple's is not checked any further.
    std::vector<std::string> steps{"download"};
    // Strictly greater: a package of exactly the minimum is dropped before the signature is asked
    // for.
    if (c.size > MIN_PACKAGE_BYTES) steps.push_back("signature");
    EXPECT_EQ(w.trace(), steps);
    // download_apple_msi only fetches and checks. An accepted package is left on the disk and
    // held, so installing and deleting it is up to the caller.
    if (got) {
      EXPECT_EQ(got->file.parent_path(), w.temp());
      std::string name = got->file.filename().string();
      EXPECT_EQ(name.rfind("Zelvor-", 0), 0u) << name;
      EXPECT_EQ(got->file.extension(), ".msi");
      EXPECT_EQ(fs::file_size(got->file), c.size);
      EXPECT_TRUE(w.holding.count(got->file)) << "an accepted package stays held";
    } else {
      EXPECT_TRUE(w.temp_empty()) << "a refused package is deleted: " << c.answer;
    }
    // A refused size or signature leaves no line; only failed downloads do, as the next test
    // shows.
    EXPECT_TRUE(w.said.empty());
  }
}

TEST(DownloadAppleMsi, FailedDownloadsAreReportedAndTheNextAddressTried) {
  FakeWindows w;
  zelvor::fakes::FakeHttpsServer stranger(false);  // a certificate the download does not trust
  stranger.route(PACKAGE_PATH, {200, w.package, "application/octet-stream"});
  w.server.route("/cut.msi", {200, std::string(2'000'000, 'c'), "application/octet-stream", 0, true});
  auto pc = w.windows_pc();
  // Tried in this order. The first four give the four lines below: a path the server does not
  // know, the other server's certificate, the cut transfer, and an address that is not HTTPS. A
  // failure moves on to the next address instead of ending the download.
  pc.msi_urls = {w.server.base() + "/gone.msi", stranger.base() + PACKAGE_PATH, w.server.base() + "/cut.msi",
                 "http://127.0.0.1:9/plain.msi", w.server.base() + PACKAGE_PATH};
  auto got = download_apple_msi(pc);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(read_file(got->file) == w.package);
  EXPECT_EQ(w.said, (std::vector<std::string>{
                        "Apple download failed: HTTPError", "Apple download failed: ConnectionError",
                        "Apple download failed: ConnectionError", "Apple download failed: ConnectionError"}));
  EXPECT_TRUE(stranger.requests().empty()) << "no request goes out over an untrusted connection";
  // Only the good package was tested, and only it is left.
  EXPECT_EQ(std::count(w.steps.begin(), w.steps.end(), "signature"), 1);
  // Counts every file in the folder, so a partial download left behind by a failed address would
  // show here.
  EXPECT_EQ(std::distance(fs::directory_iterator(w.temp()), fs::directory_iterator()), 1);
}

TEST(DownloadAppleMsi, FolderTrouble) {
  // No folder: the file cannot be made.
  FakeWindows w;
  // Removed after construction, which had made it.
  fs::remove_all(w.temp());
  EXPECT_FALSE(download_apple_msi(w.windows_pc()).has_value());
  EXPECT_EQ(w.said, std::vector<std::string>{"Apple download failed: FileNotFoundError"});
  // The file is opened before the connection, so a folder that cannot be written to costs no
  // request.
  EXPECT_TRUE(w.server.requests().empty());
}

// The environment comes from the user's profile even in an elevated process: the folders come from the
// system.
TEST(DownloadAppleMsi, FoldersComeFromTheSystemNotTheEnvironment) {
  // The plain fake keeps its fixed C: folders, so any path on D: could only have come from these
  // variables.
  FakePc fake;
  fake.env["SystemRoot"] = "D:\\W";
  fake.env["ProgramData"] = "D:\\PD";
  fake.env["WINDIR"] = "D:\\W";
  auto pc = fake.pc();
  EXPECT_EQ(package_folder(pc), fs::path("C:\\ProgramData") / "Zelvor");
  EXPECT_EQ(marker_path(pc), fs::path("C:\\ProgramData") / "Zelvor" / "apple-installed.json");
  // The runtime library is looked up below System32, so SystemRoot and WINDIR must not move it.
  EXPECT_EQ(runtime_library(pc, "ucrtbase.dll"), fs::path("C:\\Windows\\System32") / "ucrtbase.dll");
}

TEST(AppleMarker, MergesAndLeavesBrokenFilesAlone) {
  // Existing keys keep their place and their values, a key that is set again is overwritten where
  // it stands, and a new one goes to the end. Text that is cut off, not an object, begins with a
  // byte-order mark or is not UTF-8 stays as it was, byte for byte. With no file before, one is
  // created.
  struct Case {
    std::optional<std::string> before;
    std::vector<std::pair<std::string, bool>> values;
    std::string after;
  } cases[] = {
      {std::nullopt, {{"amds", true}}, R"({"amds": true})"},
      {R"({"bonjour": true})", {{"amds", true}}, R"({"bonjour": true, "amds": true})"},
      {R"({"amds": true, "bonjour": true})", {{"amds", true}}, R"({"amds": true, "bonjour": true})"},
      {R"({"x": [1, 2.5], "amds": false})", {{"amds", true}}, R"({"x": [1, 2.5], "amds": true})"},
      {R"({"bonjour": tr)", {{"amds", true}}, R"({"bonjour": tr)"},
      {"[true]", {{"amds", true}}, "[true]"},
      {"\xef\xbb\xbf{}", {{"amds", true}}, "\xef\xbb\xbf{}"},
      {"{\"n\": \"\xff\"}", {{"amds", true}}, "{\"n\": \"\xff\"}"},
  };
  for (const auto& c : cases) {
    FakeWindows w;
    auto pc = w.windows_pc();
    if (c.before) {
      fs::create_directories(w.marker().parent_path());
      write_file(w.marker(), *c.before);
    }
    apple_marker(pc, c.values);
    EXPECT_EQ(w.marker_text(), c.after) << c.before.value_or("<none>");
    // The record goes through a temporary file beside the marker, which must be gone whether the
    // marker was written or left alone.
    EXPECT_FALSE(fs::exists(w.marker().string() + ".tmp"));
  }
  // A folder that others than the administrators can change: nothing written, one line.
  FakeWindows w;
  w.admin_only = false;
  apple_marker(w.windows_pc(), {{"amds", true}});
  EXPECT_FALSE(fs::exists(w.marker()));
  EXPECT_EQ(w.said.size(), 1u);
}

// A link at the temporary file's name would have the record written into whatever it points at.
TEST(AppleMarker, WritesNothingThroughALinkAtItsTemporaryName) {
  FakeWindows w;
  fs::path victim = w.root / "victim.txt";
  write_file(victim, "precious");
  fs::path tmp = w.marker();
  // Appends to the file name; the / operator would make a file below the marker instead.
  tmp += ".tmp";
  std::error_code ec;
  // Takes an error code so that a system that refuses links leads to the skip below and not to an
  // exception.
  fs::create_symlink(victim, tmp, ec);
  if (ec) GTEST_SKIP() << "this system makes no file links: " << ec.message();
  apple_marker(w.windows_pc(), {{"amds", true}});
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_EQ(w.marker_text(), R"({"amds": true})") << "the record is still written";
  // symlink_status looks at the link itself. exists(tmp) would follow it and report on the victim
  // file.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
}

TEST(InstallDriver, OnePromptAndOneSentence) {
  // The sentence depends on the service's state after the job, not on the job's exit code:
  // "installed" has code 1 and is still ready, while "not installed" has code 0 and has failed.
  // The help page opens only after a job that did not bring the service up, not when the user said
  // No.
  struct Case {
    const char* what;
    std::string before;
    std::optional<std::uint32_t> job;
    std::string after;
    std::string message;
    bool prompted, helped;
  } cases[] = {
      {"running", "RUNNING", 0, "RUNNING", DRIVER_ALREADY, false, false},
      {"user said No", "missing", std::nullopt, "missing", DRIVER_NO_PERMISSION, true, false},
      {"installed", "missing", 1, "RUNNING", DRIVER_READY, true, false},
      {"not installed", "STOPPED", 0, "STOPPED", DRIVER_FAILED, true, true},
      {"job outlasted the wait", "missing", 259, "missing", DRIVER_FAILED, true, true},
  };
  for (const auto& c : cases) {
    FakeWindows w;
    w.amds = c.before;
    // Plays the elevated process: it changes the service's state while install_driver waits, then
    // gives the exit code.
    w.elevate_answer = [&](const zelvor::testing::Elevation& e) {
      EXPECT_EQ(e.parameters, "--admin-task repair-apple");
      EXPECT_EQ(e.wait, std::chrono::seconds(1200));
      w.amds = c.after;
      return c.job;
    };
    EXPECT_EQ(install_driver(w.windows_pc()), c.message) << c.what;
    EXPECT_EQ(w.elevations.size(), c.prompted ? 1u : 0u) << c.what;
    EXPECT_EQ(w.opened, c.helped ? std::vector<std::string>{APPLE_HELP} : std::vector<std::string>{})
        << c.what;
    // The repair's commands belong to the elevated process, so none may show up in this one.
    EXPECT_TRUE(w.steps.empty()) << "the window application itself installs nothing";
  }
}

TEST(LinuxCounterparts, RepairsSayTheyAreForWindows) {
  for (bool usbmuxd_runs : {false, true}) {
    FakePc fake;
    fake.answer = [&](const Command& c) -> std::optional<std::string> {
      // Fails on any program but the system's own pidof.
      EXPECT_EQ(c.argv[0], fake.program("pidof", false));
      // A process number means that usbmuxd runs, empty output that it does not.
      return usbmuxd_runs ? "4242\n" : "";
    };
    auto pc = fake.pc(false);
    // The sentence is the same whether or not usbmuxd runs. It is returned and not printed: `said`
    // is still empty below when usbmuxd runs.
    EXPECT_EQ(install_driver(pc), DRIVER_FOR_WINDOWS);
    EXPECT_TRUE(fake.elevations.empty());
    // On Linux the repair changes nothing, so its result is simply whether usbmuxd runs.
    EXPECT_EQ(repair_apple(pc), usbmuxd_runs);
    EXPECT_TRUE(fake.owned_checked.empty()) << "no winget is looked for";
    EXPECT_EQ(fake.said,
              usbmuxd_runs ? std::vector<std::string>{} : std::vector<std::string>{DRIVER_FOR_WINDOWS});
  }
}
