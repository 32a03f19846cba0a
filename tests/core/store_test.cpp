/*
 * Runs Store against real files in temporary folders and checks both memory and disk. Opening
 * reads the file or falls back to four default members, and writes nothing; a save, direct or
 * through add_history, first puts an unusable file aside and then writes by way of a temporary
 * file next to the target. Where threads overlap, changes to data are made under store.lock, while
 * readers work on copies or snapshots. The last test covers cutting text by characters instead of
 * bytes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <future>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/core.h"
#include "platform/error.h"
#include "tests/fakes/lib/files.h"
#include "tests/fakes/lib/os.h"

using nlohmann::ordered_json;
using zelvor::Store;
using namespace zelvor::testing;

namespace {

// Both the exact text of a saved empty store (one-space indent, empty lists on one line) and, once
// parsed, the expected defaults.
const char* DEFAULT_TEXT =
    "{\n \"favorites\": [],\n \"history\": [],\n \"schedule\": [],\n \"devices\": {}\n}";

std::vector<std::string> keys(const ordered_json& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

struct Lines {
  std::vector<std::string> lines;
  // The returned function keeps a pointer to this object, so a Lines must be declared before the
  // Store that logs to it and must not move.
  Store::Log log() {
    return [this](const std::string& l) { lines.push_back(l); };
  }
};

}  // namespace

// A missing file is a normal first start: nothing is logged, nothing is written until save, and
// save makes the parent folders and leaves no temporary file behind.
TEST(Store, MissingFileGivesDefaultsAndFirstSaveCreatesFolder) {
  TempFolder dir;
  auto file = dir / "deeper/still/data.json";
  Lines said;
  Store store(file, said.log());
  EXPECT_EQ(keys(store.data), (std::vector<std::string>{"favorites", "history", "schedule", "devices"}));
  EXPECT_FALSE(std::filesystem::exists(file));
  store.save();
  EXPECT_EQ(read_file(file), zelvor::testing::text_lines(DEFAULT_TEXT));
  EXPECT_FALSE(std::filesystem::exists(dir / "deeper/still/data.tmp"));
  EXPECT_TRUE(said.lines.empty());
}

TEST(Store, DefaultsAreSeparateForEveryStore) {
  TempFolder dir;
  Store a(dir / "a.json");
  Store b(dir / "b.json");
  a.data["history"].push_back(1);
  EXPECT_TRUE(b.data["history"].empty());
}

// The first five texts are valid JSON but not an object; the rest cannot be read, the empty file
// included. All must end alike: defaults in memory, the old bytes untouched by loading and moved
// to data.json.bad by the first save, and one line logged.
TEST(Store, UnusableFilesGiveDefaultsAndAreKeptAsideOnce) {
  const std::string cases[] = {
      "[1, 2]",
      "3",
      "\"text\"",
      "null",
      "true",
      "{\"favorites\": [",
      "not json at all",
      "",
      "\xEF\xBB\xBF{\"zoom\": 3}",  // a byte-order mark is not JSON
      "{\"name\": \"\xff\xfe\"}",   // not UTF-8
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    TempFolder dir;
    auto file = dir / "data.json";
    write_file(file, text);
    Lines said;
    Store store(file, said.log());
    EXPECT_EQ(store.data, ordered_json::parse(DEFAULT_TEXT));
    EXPECT_EQ(read_file(file), text) << "loading never writes";
    store.add_history("Here", zelvor::Point{1, 2});
    EXPECT_EQ(read_file(dir / "data.json.bad"), text);
    ASSERT_EQ(said.lines.size(), 1u);
    EXPECT_EQ(said.lines[0], "Saved data in data.json could not be read; it was kept as data.json.bad.");
    EXPECT_EQ(ordered_json::parse(read_file(file))["history"][0]["name"], "Here");
    // Later saves leave the kept copy alone and say nothing more.
    store.add_history("There", zelvor::Point{3, 4});
    EXPECT_EQ(read_file(dir / "data.json.bad"), text);
    EXPECT_EQ(said.lines.size(), 1u);
  }
}

// Each round is a new start with another broken file. The kept name is the next free one,
// data.json.bad, then .2.bad, then .3.bad, and the inner loop rereads the earlier copies to see
// that none was overwritten.
TEST(Store, AKeptFileIsNeverReplacedByALaterOne) {
  TempFolder dir;
  auto file = dir / "data.json";
  const std::string texts[] = {"first broken {", "second broken [", "third broken \""};
  const char* kept[] = {"data.json.bad", "data.json.2.bad", "data.json.3.bad"};
  for (int run = 0; run < 3; ++run) {
    write_file(file, texts[run]);
    Lines said;
    Store store(file, said.log());
    store.save();
    ASSERT_EQ(said.lines.size(), 1u);
    EXPECT_EQ(said.lines[0],
              std::string("Saved data in data.json could not be read; it was kept as ") + kept[run] + ".");
    for (int earlier = 0; earlier <= run; ++earlier)
      EXPECT_EQ(read_file(dir / kept[earlier]), texts[earlier]);
    EXPECT_EQ(read_file(file), zelvor::testing::text_lines(DEFAULT_TEXT));
  }
}

TEST(Store, DeeplyNestedFileIsKeptAsideAndSavesWork) {
  // Valid JSON, but nested far deeper than any saved data: loading it whole would make every save (which
  // writes it back) run out of stack, on every start.
  constexpr std::size_t depth = 200000;
  const std::string deep =
      "{\"favorites\": [], \"zoom\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
  TempFolder dir;
  auto file = dir / "data.json";
  write_file(file, deep);
  Lines said;
  Store store(file, said.log());
  EXPECT_EQ(store.data, ordered_json::parse(DEFAULT_TEXT));
  store.add_history("Here", zelvor::Point{1, 2});
  EXPECT_EQ(read_file(dir / "data.json.bad"), deep);
  EXPECT_EQ(said.lines, std::vector<std::string>{
                            "Saved data in data.json could not be read; it was kept as data.json.bad."});
  EXPECT_EQ(ordered_json::parse(read_file(file))["history"][0]["name"], "Here");
  // Nesting up to the cap is saved data like any other and is written back as it was.
  const std::string at_cap = "{\"zoom\": " + std::string(63, '[') + std::string(63, ']') + "}";
  // 63 arrays inside the outer object make 64 levels, which must still load.
  write_file(file, at_cap);
  Store fine(file, said.log());
  EXPECT_EQ(fine.data["zoom"], ordered_json::parse(std::string(63, '[') + std::string(63, ']')));
  fine.save();
  EXPECT_EQ(ordered_json::parse(read_file(file))["zoom"], fine.data["zoom"]);
  EXPECT_EQ(said.lines.size(), 1u);
}

TEST(Store, GoodFileIsNeverKeptAside) {
  TempFolder dir;
  auto file = dir / "data.json";
  write_file(file, "{\"history\": []}");
  Lines said;
  Store store(file, said.log());
  store.save();
  EXPECT_FALSE(std::filesystem::exists(dir / "data.json.bad"));
  EXPECT_TRUE(said.lines.empty());
}

// The defaults keep their own order and take in the loaded values; members that are not among them
// follow in file order. So zoom, first in the file, ends up fifth, with theme after it.
TEST(Store, MergeKeepsUnknownMembersAndOrder) {
  TempFolder dir;
  auto file = dir / "data.json";
  write_file(file, R"({"zoom": 3, "history": [{"name": "A", "point": [1.5, 2.0]}], "theme": "night"})");
  Store store(file);
  EXPECT_EQ(keys(store.data),
            (std::vector<std::string>{"favorites", "history", "schedule", "devices", "zoom", "theme"}));
  EXPECT_EQ(store.data["history"][0]["name"], "A");
  store.save();
  EXPECT_EQ(
      read_file(file),
      zelvor::testing::text_lines(
          "{\n \"favorites\": [],\n \"history\": [\n  {\n   \"name\": \"A\",\n   \"point\": [\n    1.5,\n"
          "    2.0\n   ]\n  }\n ],\n \"schedule\": [],\n \"devices\": {},\n \"zoom\": 3,\n \"theme\": "
          "\"night\"\n}"));
}

// The cap of 50 works on adding, not on loading. With 60 loaded entries, the new one goes to the
// front and old0 to old48 stay behind it; old49 to old59 go, eleven in one add.
TEST(Store, HistoryNewestFirstCappedAtFifty) {
  TempFolder dir;
  auto file = dir / "data.json";
  ordered_json start = {{"history", ordered_json::array()}};
  for (int i = 0; i < 60; ++i)
    start["history"].push_back({{"name", "old" + std::to_string(i)}, {"point", {0, i}}});
  write_file(file, start.dump());
  Store store(file);
  EXPECT_EQ(store.data["history"].size(), 60u) << "a long loaded history stays whole until the next add";
  store.add_history("new", zelvor::Point{1, 1});
  auto saved = ordered_json::parse(read_file(file));
  ASSERT_EQ(saved["history"].size(), 50u);
  EXPECT_EQ(saved["history"][0]["name"], "new");
  EXPECT_EQ(saved["history"][1]["name"], "old0");
  EXPECT_EQ(saved["history"][49]["name"], "old48");
  EXPECT_EQ(saved, store.data);
}

// 51 adds, p0 to p50, leave p50 in front and p1 last. Equal entries are not merged: adding "same"
// twice gives two.
TEST(Store, FiftyFirstAddDropsOldestAndDuplicatesStay) {
  TempFolder dir;
  Store store(dir / "data.json");
  for (int i = 0; i < 51; ++i) store.add_history("p" + std::to_string(i), zelvor::Point{0, double(i)});
  ASSERT_EQ(store.data["history"].size(), 50u);
  EXPECT_EQ(store.data["history"][0]["name"], "p50");
  EXPECT_EQ(store.data["history"][49]["name"], "p1");
  store.add_history("same", zelvor::Point{5, 5});
  store.add_history("same", zelvor::Point{5, 5});
  EXPECT_EQ(store.data["history"][0], store.data["history"][1]);
  EXPECT_EQ(store.data["history"][0], (ordered_json{{"name", "same"}, {"point", {5.0, 5.0}}}));
}

// A name and point given as JSON are stored without conversion, here a number as name and
// coordinates as text.
TEST(Store, AddHistoryStoresValuesAsPassed) {
  TempFolder dir;
  Store store(dir / "data.json");
  store.add_history(ordered_json(7), ordered_json::array({"1", "2"}));
  EXPECT_EQ(store.data["history"][0], (ordered_json{{"name", 7}, {"point", {"1", "2"}}}));
}

// A history that is an object loads without complaint and fails only on adding. The check has to
// come before the change and the save, so that the old value survives in memory and byte for byte
// on disk.
TEST(Store, HistoryOfWrongTypeFailsBeforeAnyChange) {
  TempFolder dir;
  auto file = dir / "data.json";
  write_file(file, R"({"history": {"a": 1}})");
  Store store(file);
  try {
    store.add_history("x", zelvor::Point{0, 0});
    FAIL() << "no failure";
  } catch (const zelvor::Error& e) {
    EXPECT_EQ(e.kind(), zelvor::Kind::TypeError);
  }
  EXPECT_EQ(store.data["history"], (ordered_json{{"a", 1}}));
  EXPECT_EQ(read_file(file), R"({"history": {"a": 1}})");
}

TEST(Store, TextIsAsciiWithEscapesAndReadsBack) {
  TempFolder dir;
  auto file = dir / "data.json";
  Store store(file);
  // The same thread may hold store.lock across save, which lets an edit and its save form one step
  // for other threads.
  std::lock_guard guard(store.lock);
  store.data["favorites"].push_back(
      {{"name", "M\xc3\xbcnchen \xf0\x9f\x98\x80 \"q\" \\ \n\t\x01\x7f"}, {"point", {48.1, 11.5}}});
  store.save();
  std::string text = read_file(file);
  EXPECT_THAT(text, testing::HasSubstr(R"("M\u00fcnchen \ud83d\ude00 \"q\" \\ \n\t\u0001\u007f")"));
  // unsigned matters: where char is signed, bytes from 0x80 up would be negative and pass the
  // check.
  for (unsigned char c : text) EXPECT_LT(c, 0x80);
  Store again(file);
  EXPECT_EQ(again.data["favorites"][0]["name"], store.data["favorites"][0]["name"]);
}

// 0xff is never valid and 0xc3 needs a continuation byte but meets a blank, so each is saved as
// one U+FFFD (ef bf bd). If such text made save throw, one odd device name would block every later
// save.
TEST(Store, InvalidUtf8NeverMakesSaveFail) {
  TempFolder dir;
  auto file = dir / "data.json";
  Store store(file);
  store.data["devices"]["abc"] = {{"name", "Bad \xff\xc3 phone"}, {"version", "17.4"}};
  ASSERT_NO_THROW(store.save());
  Store again(file);
  EXPECT_EQ(again.data["devices"]["abc"]["name"], "Bad \xef\xbf\xbd\xef\xbf\xbd phone");
}

// 2.0 and -0.0 keep point and sign, so they read back as floating-point numbers, while 12 stays an
// integer. 1e-05 and 1e16 use an exponent; 0.0001 and 1e15 are written out.
TEST(Store, NumbersInShortestForm) {
  TempFolder dir;
  auto file = dir / "data.json";
  Store store(file);
  store.data["n"] =
      ordered_json::array({2.0, 0.1, 1e-05, 1e16, 1e15, 0.0001, -0.0, 12, -3, true, false, nullptr});
  store.save();
  EXPECT_THAT(read_file(file), testing::HasSubstr(zelvor::testing::text_lines(
                                   " \"n\": [\n  2.0,\n  0.1,\n  1e-05,\n  1e+16,\n  1000000000000000.0,\n"
                                   "  0.0001,\n  -0.0,\n  12,\n  -3,\n  true,\n  false,\n  null\n ]")));
}

// The change stays in memory when the save fails, and the old file is untouched, since the failure
// comes at the temporary file. Once the obstacle is gone, a plain save brings the file up to date.
TEST(Store, FailedSaveKeepsOldFileAndMemory) {
  TempFolder dir;
  auto file = dir / "data.json";
  Store store(file);
  store.add_history("first", zelvor::Point{1, 1});
  std::string before = read_file(file);
  std::filesystem::create_directory(dir / "data.tmp");  // the temporary file cannot be written
  try {
    store.add_history("second", zelvor::Point{2, 2});
    FAIL() << "no failure";
  } catch (const zelvor::Error& e) {
    EXPECT_EQ(e.kind(), zelvor::Kind::OSError);
    EXPECT_THAT(e.what(), testing::HasSubstr("data.tmp"));
  }
  EXPECT_EQ(read_file(file), before);
  EXPECT_EQ(store.data["history"][0]["name"], "second");
  // The lock was released: another thread can take it.
  std::thread other([&] { std::lock_guard g(store.lock); });
  other.join();
  std::filesystem::remove(dir / "data.tmp");
  store.save();
  EXPECT_EQ(ordered_json::parse(read_file(file))["history"][0]["name"], "second");
}

TEST(Store, LeftoverTmpIsOverwritten) {
  TempFolder dir;
  auto file = dir / "data.json";
  write_file(file, R"({"zoom": 1})");
  // This is longer than the data, so a write that did not truncate would leave its tail behind the
  // JSON, and the parse below would fail.
  write_file(dir / "data.tmp", "garbage that is longer than the data itself ............................");
  Store store(file);
  EXPECT_EQ(store.data["zoom"], 1);
  store.save();
  EXPECT_FALSE(std::filesystem::exists(dir / "data.tmp"));
  EXPECT_EQ(ordered_json::parse(read_file(file))["zoom"], 1);
}

TEST(Store, AFolderInPlaceOfTheDataFileGivesDefaultsAndIsMovedAsideAtTheFirstSave) {
  TempFolder dir;
  auto file = dir / "data.json";
  // Writing a file beneath data.json makes data.json itself a folder. It is put aside whole, with
  // its content, which frees the name for a regular file.
  write_file(file / "inside.txt", "kept");
  Lines said;
  Store store(file, said.log());
  EXPECT_EQ(store.data, ordered_json::parse(DEFAULT_TEXT));
  store.add_history("Here", zelvor::Point{1, 2});
  EXPECT_EQ(read_file(dir / "data.json.bad" / "inside.txt"), "kept");
  ASSERT_EQ(said.lines.size(), 1u);
  EXPECT_EQ(said.lines[0], "Saved data in data.json could not be read; it was kept as data.json.bad.");
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
  EXPECT_EQ(ordered_json::parse(read_file(file))["history"][0]["name"], "Here");
}

#ifndef _WIN32
namespace {

// Runs `work` on a thread of its own and tells whether it ended within a few seconds. One that is stuck
// is released by `release` (which opens the pipe's other end) before the thread is joined.
bool ends_without_waiting(const std::function<void()>& work, const std::function<void()>& release) {
  std::packaged_task<void()> task(work);
  auto done = task.get_future();
  std::thread t(std::move(task));
  bool ended = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!ended) release();
  t.join();
  // Rethrows what work threw. It comes after join, since destroying a joinable thread during the
  // exception would call std::terminate.
  done.get();
  return ended;
}

// Opens the other end of the pipe `p` for a while, so that a blocked open of it returns; as the reader,
// takes what the writer sends until it closes.
void open_other_end(const std::filesystem::path& p, int flags) {
  for (int i = 0; i < 100; ++i) {
    // Without O_NONBLOCK this open could block as well. As writer it fails while the pipe has no
    // reader, hence the retries: 100 times 20 ms, about 2 s.
    int fd = ::open(p.c_str(), flags | O_NONBLOCK);
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    char buf[4096];
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a blocked writer's open completes
    while (std::chrono::steady_clock::now() < until) {
      // 0 means that no writer has the pipe open. With a writer there but nothing to read, read
      // gives -1 and the loop goes on, up to 5 s. Without the pause above, an early 0 could end it
      // before the blocked writer is in.
      if (flags == O_RDONLY && ::read(fd, buf, sizeof buf) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (flags != O_RDONLY) break;
    }
    ::close(fd);
    return;
  }
}

}  // namespace
#endif

TEST(Store, APipeInPlaceOfTheDataFileHoldsUpNeitherTheStartNorTheSave) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no named pipes in a data folder.";
#else
  TempFolder dir;
  auto file = dir / "data.json";
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  Lines said;
  std::unique_ptr<Store> store;
  // A plain open of a pipe for reading waits until someone opens it for writing, and loading must
  // not get caught in that. If it does, open_other_end plays the writer so that the thread can be
  // joined.
  EXPECT_TRUE(ends_without_waiting([&] { store = std::make_unique<Store>(file, said.log()); },
                                   [&] { open_other_end(file, O_WRONLY); }));
  ASSERT_TRUE(store);
  EXPECT_EQ(store->data, ordered_json::parse(DEFAULT_TEXT));
  // Saving has the mirrored risk: opening a pipe for writing waits for a reader. The pipe has to
  // be moved aside and a regular file put in its place.
  EXPECT_TRUE(ends_without_waiting(
      [&] {
        store->add_history("Here", zelvor::Point{1, 2});
      },
      [&] { open_other_end(file, O_RDONLY); }));
  struct stat st {};
  // lstat looks at the entry without opening it; read_file here could wait for a writer.
  ASSERT_EQ(::lstat((dir / "data.json.bad").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(said.lines, std::vector<std::string>{
                            "Saved data in data.json could not be read; it was kept as data.json.bad."});
  EXPECT_EQ(ordered_json::parse(read_file(file))["history"][0]["name"], "Here");
#endif
}

TEST(Store, ASpecialFileInPlaceOfTheTemporaryFileNeverHoldsUpTheSave) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no named pipes in a data folder and links need privileges.";
#else
  // A pipe under the temporary name could block the writer, and a link could lead the data into
  // other.txt. In both cases the save must get rid of the entry, not write to it.
  for (const std::string kind : {"pipe", "link"}) {
    SCOPED_TRACE(kind);
    TempFolder dir;
    auto file = dir / "data.json";
    auto tmp = dir / "data.tmp";
    write_file(file, R"({"zoom": 1})");
    write_file(dir / "other.txt", "not ours");
    if (kind == "pipe")
      ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0);
    else
      std::filesystem::create_symlink(dir / "other.txt", tmp);
    Store store(file);
    EXPECT_TRUE(ends_without_waiting(
        [&] {
          store.add_history("Here", zelvor::Point{1, 2});
        },
        [&] { open_other_end(tmp, O_RDONLY); }));
    // The lock is free again, the data reached the file and nothing was written through the link.
    std::thread other([&] { std::lock_guard g(store.lock); });
    other.join();
    auto saved = ordered_json::parse(read_file(file));
    EXPECT_EQ(saved["zoom"], 1);
    EXPECT_EQ(saved["history"][0]["name"], "Here");
    // symlink_status does not follow links, so this fails if the link itself was renamed to
    // data.json.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
    EXPECT_EQ(read_file(dir / "other.txt"), "not ours");
  }
#endif
}

TEST(Store, ALinkedDataFileIsWrittenThroughTheLink) {
#ifdef _WIN32
  GTEST_SKIP() << "Symbolic links need privileges on Windows.";
#else
  // With the target missing, the dangling link counts as a missing file: defaults, no message, and
  // the first save creates real.json.
  for (const bool target_exists : {true, false}) {
    SCOPED_TRACE(target_exists ? "target exists" : "target missing");
    TempFolder dir;
    auto file = dir / "data.json";
    auto real = dir / "elsewhere" / "real.json";
    std::filesystem::create_directories(real.parent_path());
    if (target_exists) write_file(real, R"({"zoom": 7})");
    // The target is relative, so it counts from the link's folder, not from the working directory.
    std::filesystem::create_symlink(std::filesystem::path("elsewhere") / "real.json", file);
    Lines said;
    Store store(file, said.log());
    EXPECT_EQ(store.data.value("zoom", 0), target_exists ? 7 : 0);
    store.add_history("Here", zelvor::Point{1, 2});
    store.add_history("There", zelvor::Point{3, 4});
    EXPECT_TRUE(std::filesystem::is_symlink(file));
    auto saved = ordered_json::parse(read_file(real));
    EXPECT_EQ(saved["history"][0]["name"], "There");
    EXPECT_EQ(saved["history"][1]["name"], "Here");
    if (target_exists) {
      EXPECT_EQ(saved["zoom"], 7);
    }
    EXPECT_TRUE(said.lines.empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "data.json.bad"));
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere" / "real.tmp"));
  }
#endif
}

TEST(Store, CopiesAreTakenUnderTheLock) {
  TempFolder dir;
  Store store(dir / "data.json");
  std::atomic<bool> done{false};
  std::atomic<std::size_t> copies{0};
  std::thread writer([&] {
    // Changes start once the reader copies, so that the two surely overlap.
    while (copies == 0) std::this_thread::yield();
    for (int i = 0; i < 200; ++i) {
      std::lock_guard g(store.lock);
      store.data["favorites"].push_back({{"name", "f"}, {"point", {0, 0}}});
      // Kept at 20: the 21st push drops the oldest, so the writer ends with exactly 20 and the
      // copies stay small.
      if (store.data["favorites"].size() > 20) store.data["favorites"].erase(0);
    }
    done = true;
  });
  do {
    auto favs = store.copy("favorites");
    ASSERT_TRUE(favs.is_array());
    ++copies;
  } while (!done);
  writer.join();
  EXPECT_EQ(store.copy("favorites").size(), 20u);
  EXPECT_TRUE(store.copy("missing").is_null());
  EXPECT_GT(copies.load(), 1u);
}

TEST(Store, SnapshotIsSharedUntilTheNextChange) {
  TempFolder dir;
  Store store(dir / "data.json");
  auto first = store.snapshot();
  EXPECT_EQ(store.snapshot(), first) << "no change, no new snapshot";
  store.add_history("a", zelvor::Point{1.5, 2});
  auto second = store.snapshot();
  EXPECT_NE(second, first);
  EXPECT_TRUE(first->data["history"].empty()) << "a snapshot never changes";
  EXPECT_EQ(first->member_text.at("history"), "[]");
  EXPECT_EQ(second->data["history"][0]["name"], "a");
  EXPECT_EQ(second->member_text.at("history"), R"([{"name": "a", "point": [1.5, 2.0]}])");
  EXPECT_EQ(second->member_text.size(), second->data.size());
  {
    std::lock_guard g(store.lock);
    store.data["theme"] = "night";
    // The edit bypasses add_history; after this save the next snapshot must carry it.
    store.save();
  }
  EXPECT_EQ(store.snapshot()->member_text.at("theme"), "\"night\"");
  // A change whose save fails is in memory, and so in the next snapshot.
  std::filesystem::create_directory(dir / "data.tmp");
  EXPECT_THROW(store.add_history("b", zelvor::Point{3, 4}), zelvor::Error);
  EXPECT_EQ(store.snapshot()->data["history"][0]["name"], "b");
}

TEST(CutCodePoints, CountsCodePointsNotBytes) {
  // A valid character is not split: two of "ü" take 4 bytes. A byte that belongs to no complete
  // character counts as one by itself, so \xff\xfe followed by "abc" and cut at 3 gives both bytes
  // and "a", and the unfinished \xe2\x82 cut at 1 gives \xe2. The first of these literals is
  // written in two parts because \xfeabc would read as one long escape.
  struct Case {
    std::string text;
    size_t n;
    std::string expect;
  } cases[] = {
      {"abcdef", 3, "abc"},
      {"\xc3\xbc\xc3\xbc\xc3\xbc", 2, "\xc3\xbc\xc3\xbc"},
      {"a\xf0\x9f\x98\x80z", 2, "a\xf0\x9f\x98\x80"},
      {"short", 120, "short"},
      {"\xff\xfe"
       "abc",
       3,
       "\xff\xfe"
       "a"},
      {"\xe2\x82", 1, "\xe2"},
      {"", 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(zelvor::cut_code_points(c.text, c.n), c.expect) << c.text;
}
