// The order in which a save reaches the disk: the new file is flushed before the rename publishes it, and
// the folder after the rename. This program stands between the store and the C library's fsync and rename
// (its own definitions take the place of the library's) and records the calls. Linux only: the way in
// (symbol interposition, /proc/self/fd) is the C library's; on Windows the flush is FlushFileBuffers.
#ifdef __linux__
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/store.h"
#include "tests/fakes/lib/files.h"

using zelvor::testing::TempFolder;

namespace {

std::mutex calls_mutex;
std::vector<std::string> calls;

void record(const std::string& call) {
  std::lock_guard g(calls_mutex);
  calls.push_back(call);
}

std::string fd_path(int fd) {
  char target[4096];
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
  return n < 0 ? "?" : std::string(target, static_cast<size_t>(n));
}

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
  record("fsync " + fd_path(fd));
  return real<int (*)(int)>("fsync")(fd);
}

extern "C" int rename(const char* from, const char* to) {
  record(std::string("rename ") + from + " " + to);
  return real<int (*)(const char*, const char*)>("rename")(from, to);
}

TEST(StoreSync, NewFileIsFlushedBeforeTheRenameAndTheFolderAfterIt) {
  TempFolder dir;
  auto folder = std::filesystem::canonical(dir.path());
  auto file = folder / "data.json";
  {
    zelvor::Store store(file);
    std::lock_guard g(calls_mutex);
    calls.clear();
  }
  zelvor::Store store(file);
  store.add_history("Here", zelvor::Point{1, 2});
  std::vector<std::string> expected = {
      "fsync " + (folder / "data.tmp").string(),
      "rename " + (folder / "data.tmp").string() + " " + file.string(),
      "fsync " + folder.string(),
  };
  {
    std::lock_guard g(calls_mutex);
    EXPECT_EQ(calls, expected);
    calls.clear();
  }

  // An unreadable file is moved aside between the flush and the publishing rename.
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fputs("broken", f);
    std::fclose(f);
  }
  zelvor::Store again(file, [](const std::string&) {});
  again.save();
  expected = {
      "fsync " + (folder / "data.tmp").string(),
      "rename " + file.string() + " " + (folder / "data.json.bad").string(),
      "rename " + (folder / "data.tmp").string() + " " + file.string(),
      "fsync " + folder.string(),
  };
  std::lock_guard g(calls_mutex);
  EXPECT_EQ(calls, expected);
}

#endif  // __linux__
