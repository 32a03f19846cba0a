// The system's own test of a folder that only administrators may change, and the file holding, on this
// machine's real file system.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <filesystem>

#include "app/windows_setup/pc.h"
#include "tests/fakes/lib/files.h"

using namespace zelvor::windows_setup;
using zelvor::testing::TempFolder;
namespace fs = std::filesystem;

namespace {

// Wine's own ntdll exports this function and the one in Windows does not. ntdll is loaded in every
// Windows process, so the handle can be looked up without loading anything.
bool under_wine() {
#ifdef _WIN32
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace

TEST(AdminOnlyFolder, MakesAMissingFolderAndAcceptsItThen) {
  TempFolder root;
  fs::path folder = root / "Zelvor";
  // The answer is kept and checked only after the Wine skip, so the checks on making folders run
  // on every system.
  bool accepted = admin_only_folder(folder);
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_FALSE(admin_only_folder(root / "missing" / "Zelvor")) << "no parent: nothing made";
  if (under_wine())
    GTEST_SKIP() << "Wine keeps neither the owner nor the access list a folder is made with: it reports the "
                    "user as owner with full control, which the test rightly refuses";
  EXPECT_TRUE(accepted);
  EXPECT_TRUE(admin_only_folder(folder)) << "the same folder again";
}

TEST(AdminOnlyFolder, RefusesALinkAndAFile) {
  TempFolder root;
  fs::path target = root / "target";
  fs::create_directories(target);
  // Making a link can fail, for example on Windows without the right to do so. Then only the link
  // check is left out and the file check still runs.
  std::error_code ec;
  fs::create_directory_symlink(target, root / "link", ec);
  if (!ec) {
    EXPECT_FALSE(admin_only_folder(root / "link")) << "a link is never taken for the folder";
  }
  zelvor::testing::write_file(root / "file", "x");
  EXPECT_FALSE(admin_only_folder(root / "file"));
}

#ifndef _WIN32
// One permission is added at a time, each to a new folder, so either of them alone must be enough
// for a refusal.
TEST(AdminOnlyFolder, RefusesAFolderOthersCanWriteTo) {
  for (auto perms : {fs::perms::group_write, fs::perms::others_write}) {
    TempFolder root;
    fs::path folder = root / "Zelvor";
    fs::create_directories(folder);
    fs::permissions(folder, perms, fs::perm_options::add);
    EXPECT_FALSE(admin_only_folder(folder));
  }
}
#endif

TEST(HoldFile, HoldsAnExistingFileOnly) {
  TempFolder root;
  zelvor::testing::write_file(root / "package.msi", "bytes");
  HeldFile held = hold_file(root / "package.msi");
  EXPECT_TRUE(held);
  EXPECT_FALSE(hold_file(root / "missing.msi"));
#ifdef _WIN32
  // Nobody can write to it or delete it while it is held.
  std::error_code ec;
  // The error_code form returns false on failure instead of throwing. The second remove succeeds
  // after reset(), which shows that the hold was what blocked the first.
  EXPECT_FALSE(fs::remove(root / "package.msi", ec));
  held.reset();
  EXPECT_TRUE(fs::remove(root / "package.msi", ec));
#endif
}
