// The system's own test of a folder that only administrators may change, and the file holding, on this
// machine's real file system.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/windows_setup/pc.h"
#include "tests/fakes/lib/files.h"

using namespace zelvor::windows_setup;
using zelvor::testing::TempFolder;
namespace fs = std::filesystem;

TEST(AdminOnlyFolder, MakesAMissingFolderAndAcceptsItThen) {
  TempFolder root;
  fs::path folder = root / "Zelvor";
  EXPECT_TRUE(admin_only_folder(folder));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(admin_only_folder(folder)) << "the same folder again";
  EXPECT_FALSE(admin_only_folder(root / "missing" / "Zelvor")) << "no parent: nothing made";
}

TEST(AdminOnlyFolder, RefusesALinkAndAFile) {
  TempFolder root;
  fs::path target = root / "target";
  fs::create_directories(target);
  std::error_code ec;
  fs::create_directory_symlink(target, root / "link", ec);
  if (!ec) {
    EXPECT_FALSE(admin_only_folder(root / "link")) << "a link is never taken for the folder";
  }
  zelvor::testing::write_file(root / "file", "x");
  EXPECT_FALSE(admin_only_folder(root / "file"));
}

#ifndef _WIN32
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
  EXPECT_FALSE(fs::remove(root / "package.msi", ec));
  held.reset();
  EXPECT_TRUE(fs::remove(root / "package.msi", ec));
#endif
}
