#include <gtest/gtest.h>

#include <fstream>

#include "platform/process.h"
#include "tests/links/helpers.h"

using namespace links_test;
using zelvor::links::adb_path_from;

TEST(AdbPath, PathFirstThenTheDownloadedCopyThenNone) {
  TempDir dir;
  auto tools = dir.path / "platform-tools";
  EXPECT_EQ(adb_path_from("", tools), std::nullopt);  // no folder at all
  fs::create_directories(tools);
  EXPECT_EQ(adb_path_from("", tools), std::nullopt);  // folder without the tool
  fs::create_directories(tools / zelvor::links::ADB_TOOL_NAME);
  EXPECT_EQ(adb_path_from("", tools), std::nullopt);  // a folder by that name is no tool
  fs::remove(tools / zelvor::links::ADB_TOOL_NAME);
  std::ofstream(tools / zelvor::links::ADB_TOOL_NAME) << "tool";
  EXPECT_EQ(adb_path_from("", tools), (tools / zelvor::links::ADB_TOOL_NAME).string());
  // One on the search path wins even when a downloaded copy exists.
  EXPECT_EQ(adb_path_from("/usr/bin/adb", tools), "/usr/bin/adb");
}

TEST(AdbPath, SearchesThePathAfreshAndTheToolsFolderOfTheHome) {
  EXPECT_EQ(zelvor::links::tools_folder().filename(), "platform-tools");
  EXPECT_EQ(zelvor::links::tools_folder().parent_path().filename(), ".brimsel");
  auto found = zelvor::platform::which("adb");
  if (!found.empty())
    EXPECT_EQ(zelvor::links::adb_path(), found);
  else
    EXPECT_EQ(zelvor::links::adb_path(), adb_path_from("", zelvor::links::tools_folder()));
}
