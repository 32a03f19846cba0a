// The adb download against a fake HTTPS server on 127.0.0.1 with a certificate authority made for the test,
// and the archive check.
#include <gtest/gtest.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "app/discovery/adb.h"
#include "platform/http_client.h"
#include "platform/error.h"
#include "tests/fakes/lib/fake_https.h"
#include "tests/fakes/lib/files.h"
#include "tests/fakes/lib/loop_thread.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zelvor;
using namespace zelvor::discovery;
using zelvor::testing::TempFolder;

namespace {

// One entry for make_zip. A name that ends in "/" becomes a folder entry and its data is ignored;
// with symlink set, data is the path the link points to.
struct Member {
  std::string name;
  std::string data;
  bool symlink = false;
};

// A zip archive in memory.
std::string make_zip(const std::vector<Member>& members) {
  TempFolder dir;
  fs::path file = dir / "a.zip";
  int err = 0;
  zip_t* z = zip_open(file.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (const auto& m : members) {
    if (!m.name.empty() && m.name.back() == '/') {
      zip_dir_add(z, m.name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    // A copy that libzip frees; the data may hold zero bytes, so no strdup.
    void* copy = std::malloc(m.data.size() + 1);
    // The allocation is one byte larger than the data so that an empty member does not ask for
    // zero bytes, for which malloc may return null. Only the data's own size is copied and handed
    // on.
    std::memcpy(copy, m.data.data(), m.data.size());
    zip_source_t* src = zip_source_buffer(z, copy, m.data.size(), 1);
    // The name goes in just as the test wrote it, "../evil" included. A repeated name replaces the
    // earlier entry, so the last of two equal members wins.
    zip_int64_t i = zip_file_add(z, m.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    // File type and permissions in one Unix mode: 0120777 is a symbolic link, 0100755 a regular
    // file its owner may run. A zip keeps the mode in the upper 16 bits of the external
    // attributes, so 0100755 (0x81ED) is stored as 0x81ED0000.
    zip_uint32_t mode = m.symlink ? 0120777 : 0100755;
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX, mode << 16);
  }
  // libzip writes the archive here and only now reads the buffers given to it, so the file must
  // not be read back before this call.
  zip_close(z);
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string good_zip() {
  return make_zip({{"platform-tools/", ""},
                   {"platform-tools/adb", "#!/bin/sh\necho fake\n"},
                   {"platform-tools/NOTICE.txt", "notice"}});
}

// The four callbacks that options() makes keep a pointer to the rig, so it has to stay in place
// and outlive the options. What fetch_adb reports ends up in log, notes and slept for the test to
// compare.
struct FetchRig {
  TempFolder dir;
  fakes::FakeHttpsServer server;
  std::vector<std::string> log, notes;
  std::vector<std::chrono::milliseconds> slept;
  std::optional<std::string> on_path;

  FetchOptions options() {
    FetchOptions o;
    o.url = server.base() + "/tools.zip";
    o.ca_file = server.ca_file();
    o.data_dir = dir / "data";
    // Looks at the disk on each call, so the answer changes during a fetch: nothing before the
    // archive is unpacked, the path afterwards.
    o.find_tool = [this]() -> std::optional<std::string> {
      if (on_path) return on_path;
      auto f = dir / "data" / "platform-tools" / "adb";
      return fs::exists(f) ? std::optional<std::string>(f.string()) : std::nullopt;
    };
    o.note = [this](const std::string& t) { notes.push_back(t); };
    o.log = [this](const std::string& t) { log.push_back(t); };
    // Writes down the requested pause and returns at once, so a 30 s pause costs the test no time;
    // the false lets the attempts go on.
    o.wait = [this](std::chrono::milliseconds d, const platform::StopSignal&) {
      slept.push_back(d);
      return false;
    };
    o.limit = std::chrono::milliseconds(3000);
    return o;
  }
  size_t downloads() const {
    size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == "/tools.zip";
    return n;
  }
};

}  // namespace

TEST(FetchAdb, GoodArchiveUnpacksAndPostsTheNote) {
  FetchRig rig;
  rig.server.route("/tools.zip", {200, good_zip(), "application/zip"});
  fetch_adb(rig.options());
  EXPECT_EQ(rig.notes, std::vector<std::string>{ADB_READY});
  EXPECT_TRUE(rig.log.empty());
  EXPECT_EQ(rig.downloads(), 1u);
  auto adb = rig.dir / "data" / "platform-tools" / "adb";
  ASSERT_TRUE(fs::exists(adb));
#ifndef _WIN32  // Windows runs a file by its name, not by a mode bit
  EXPECT_NE(fs::status(adb).permissions() & fs::perms::owner_exec, fs::perms::none);
#endif
  auto seen = rig.server.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].headers["user-agent"], "Zelvor");
}

TEST(FetchAdb, ToolAlreadyThereFetchesNothing) {
  FetchRig rig;
  rig.on_path = "/usr/bin/adb";
  // A good archive is on offer, so a fetch would succeed; the count of 0 therefore comes from
  // find_tool's answer alone.
  rig.server.route("/tools.zip", {200, good_zip(), "application/zip"});
  fetch_adb(rig.options());
  EXPECT_EQ(rig.downloads(), 0u);
  EXPECT_TRUE(rig.notes.empty());
}

TEST(FetchAdb, FailedAttemptsAreLoggedPausedAndEndQuietly) {
  struct Case {
    const char* what;
    zelvor::fakes::FakeReply reply;
    const char* log_start;
    bool logs;
  };
  const std::string good = good_zip();
  // The climbing archive carries a harmless adb too, and neither file may appear on disk. Half of
  // a zip lacks the central directory, which stands at the end, so it cannot be opened. The last
  // case is a valid archive without adb: it raises no error, but find_tool still finds nothing and
  // the attempts are used up.
  const Case cases[] = {
      {"climbing member",
       {200, make_zip({{"platform-tools/adb", "x"}, {"../evil", "x"}}), "application/zip"},
       "Android tool download failed: RuntimeError Unsafe file in the download.",
       true},
      {"cut archive",
       {200, good.substr(0, good.size() / 2), "application/zip"},
       "Android tool download failed: BadZipFile",
       true},
      {"cut transfer",
       {200, good, "application/zip", 0, true},
       "Android tool download failed: ConnectionError",
       true},
      {"http error",
       {503, "<html>busy</html>", "text/html"},
       "Android tool download failed: HTTPError HTTP Error 503",
       true},
      {"no adb inside", {200, make_zip({{"platform-tools/NOTICE.txt", "n"}}), "application/zip"}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh rig per case: counts start at zero and no adb left by an earlier case can satisfy
    // find_tool.
    FetchRig rig;
    rig.server.route("/tools.zip", c.reply);
    fetch_adb(rig.options());
    EXPECT_EQ(rig.downloads(), 3u);
    EXPECT_TRUE(rig.notes.empty());
    // Three attempts have two pauses between them and none after the last.
    EXPECT_EQ(rig.slept, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(30000),
                                                                 std::chrono::milliseconds(30000)}));
    if (c.logs) {
      ASSERT_EQ(rig.log.size(), 3u);
      // rfind with position 0 can match only at the very start, so a result of 0 means the line
      // begins with log_start.
      for (const auto& line : rig.log) EXPECT_EQ(line.rfind(c.log_start, 0), 0u) << line;
    } else {
      EXPECT_TRUE(rig.log.empty());
    }
    EXPECT_FALSE(fs::exists(rig.dir / "data" / "platform-tools" / "adb"));
    EXPECT_FALSE(fs::exists(rig.dir / "evil"));
  }
}

TEST(FetchAdb, OversizeTimeoutAndUntrustedCertificate) {
  {
    FetchRig rig;
    rig.server.route("/tools.zip", {200, good_zip(), "application/zip"});
    auto o = rig.options();
    o.max_bytes = 100;  // the archive is larger: read cut short, then refused as damaged
    o.attempts = 1;
    fetch_adb(o);
    ASSERT_EQ(rig.log.size(), 1u);
    EXPECT_EQ(rig.log[0].rfind("Android tool download failed: BadZipFile", 0), 0u) << rig.log[0];
    EXPECT_TRUE(rig.slept.empty());
  }
  {
    FetchRig rig;
    // The 10 is the seconds the server holds the reply back, ten times the limit set below.
    rig.server.route("/tools.zip", {200, good_zip(), "application/zip", 10});
    auto o = rig.options();
    o.limit = std::chrono::milliseconds(1000);
    o.attempts = 1;
    fetch_adb(o);
    ASSERT_EQ(rig.log.size(), 1u);
    EXPECT_EQ(rig.log[0].rfind("Android tool download failed: TimeoutError", 0), 0u) << rig.log[0];
  }
  {
    TempFolder dir;
    // FetchRig's server is built with its default, so this part sets up its own. The reply is a
    // good archive; the connection has to fail before any of it is taken.
    zelvor::fakes::FakeHttpsServer rogue(false);
    rogue.route("/tools.zip", {200, good_zip(), "application/zip"});
    std::vector<std::string> log;
    FetchOptions o;
    o.url = rogue.base() + "/tools.zip";
    o.ca_file = rogue.ca_file();
    o.data_dir = dir / "data";
    o.find_tool = [&]() -> std::optional<std::string> {
      return fs::exists(dir / "data" / "platform-tools" / "adb") ? std::optional<std::string>("x")
                                                                 : std::nullopt;
    };
    o.note = [](const std::string&) { ADD_FAILURE() << "note from an untrusted server"; };
    o.log = [&](const std::string& t) { log.push_back(t); };
    o.wait = [](std::chrono::milliseconds, const platform::StopSignal&) { return false; };
    o.attempts = 1;
    fetch_adb(o);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind("Android tool download failed: ConnectionError", 0), 0u) << log[0];
    EXPECT_FALSE(fs::exists(dir / "data" / "platform-tools"));
  }
}

// The limit is on connecting and on each wait for data, not on the whole transfer: a slow link that keeps
// sending gets its archive, one that stops for longer than the limit fails. (Scaled: 60 s in use.)
TEST(FetchAdb, ASlowButSteadyDownloadArrivesAndOneThatStopsFails) {
  struct Case {
    const char* what;
    double stall;  // seconds of silence half-way
    bool arrives;
  };
  const Case cases[] = {{"steady over twice the limit", 0, true}, {"silent for twice the limit", 4, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FetchRig rig;
    zelvor::fakes::FakeReply drip{200, good_zip(), "application/zip"};
    // Seconds per byte: an archive of 400 bytes would get 0.01 s each, far below the 2 s limit
    // between bytes, while the whole takes twice that limit. The max keeps an empty body from
    // dividing by zero.
    drip.drip = 4.0 / static_cast<double>(std::max<std::size_t>(1, drip.body.size()));  // some 4 s in all
    drip.stall = c.stall;
    rig.server.route("/tools.zip", drip);
    auto o = rig.options();
    o.limit = std::chrono::milliseconds(2000);
    o.attempts = 1;
    fetch_adb(o);
    if (c.arrives) {
      // The message after << is evaluated only when the check fails, so front() is not called on
      // an empty log.
      EXPECT_TRUE(rig.log.empty()) << rig.log.front();
      EXPECT_EQ(rig.notes, std::vector<std::string>{ADB_READY});
      EXPECT_TRUE(fs::exists(rig.dir / "data" / "platform-tools" / "adb"));
    } else {
      ASSERT_EQ(rig.log.size(), 1u);
      EXPECT_EQ(rig.log[0].rfind("Android tool download failed: TimeoutError", 0), 0u) << rig.log[0];
      EXPECT_TRUE(rig.notes.empty());
    }
  }
}

TEST(FetchAdb, TheWholeTransferHasAGenerousCap) {
  FetchRig rig;
  zelvor::fakes::FakeReply drip{200, good_zip(), "application/zip"};
  drip.drip = 4.0 / static_cast<double>(std::max<std::size_t>(1, drip.body.size()));
  rig.server.route("/tools.zip", drip);
  auto o = rig.options();
  o.limit = std::chrono::milliseconds(2000);
  // The archive drips for some 4 s with gaps far shorter than limit, so the 1 s total is the only
  // bound that can end it.
  o.total_limit = std::chrono::milliseconds(1000);
  o.attempts = 1;
  fetch_adb(o);
  ASSERT_EQ(rig.log.size(), 1u);
  EXPECT_EQ(rig.log[0].rfind("Android tool download failed: TimeoutError", 0), 0u) << rig.log[0];
}

// A stop request ends the job at once and quietly, in the middle of a transfer that sends nothing and in
// the pause between attempts (both an hour long here).
TEST(FetchAdb, StopEndsATransferAndAPauseAtOnce) {
  for (bool in_transfer : {true, false}) {
    SCOPED_TRACE(in_transfer ? "transfer" : "pause");
    FetchRig rig;
    if (in_transfer)
      rig.server.route("/tools.zip", {200, good_zip(), "application/zip", 3600});
    else
      rig.server.route("/tools.zip", {503, "busy", "text/plain"});
    auto o = rig.options();
    o.limit = std::chrono::hours(1);
    o.pause = std::chrono::hours(1);
    o.wait = {};  // the real pause
    // Shared with the job's thread, which appends to log. These stand before job so that they are
    // destroyed after it, also when an ASSERT leaves the loop early.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> log;
    o.log = [&](const std::string& line) {
      std::lock_guard lock(m);
      log.push_back(line);
      cv.notify_all();
    };
    zelvor::testing::LoopThread job([&](const platform::StopSignal& stop) { fetch_adb(o, &stop); });
    if (in_transfer) {
      // The request has reached the server, which answers nothing.
      for (int i = 0; i < 2000 && rig.downloads() == 0; ++i) std::this_thread::sleep_for(10ms);
      ASSERT_EQ(rig.downloads(), 1u);
    } else {
      // The failed attempt is logged; the pause follows.
      std::unique_lock lock(m);
      // The predicate is tested before waiting, so a line logged before this point is not missed.
      ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return !log.empty(); }));
    }
    job.request_stop();
    ASSERT_TRUE(job.ended_within(20s));
    // The thread has ended, so log is read without the mutex. The one line in the pause case is
    // the 503 from before the stop.
    EXPECT_EQ(log.size(), in_transfer ? 0u : 1u) << "a stop is no failure of the download";
    EXPECT_TRUE(rig.notes.empty());
    EXPECT_EQ(rig.downloads(), 1u);
  }
}

TEST(UnpackZip, MemberChecksWriteNothingUnlessAllPass) {
  struct Case {
    const char* what;
    std::vector<Member> members;
    bool safe;
  };
  // Each refused archive lists a harmless adb first, so unpacking member by member would leave
  // that file behind. "platform-tools/../platform-tools/adb" resolves to platform-tools/adb inside
  // the root, while "platform-tools/../../evil" steps one level above it.
  const Case cases[] = {
      {"plain", {{"platform-tools/adb", "a"}, {"platform-tools/lib/x.so", "b"}}, true},
      {"dot steps that stay inside",
       {{"platform-tools/../platform-tools/adb", "a"}, {"./top.txt", "t"}},
       true},
      {"the folder itself", {{"./", ""}, {"platform-tools/adb", "a"}}, true},
      {"climbing", {{"platform-tools/adb", "a"}, {"platform-tools/../../evil", "e"}}, false},
      {"absolute", {{"platform-tools/adb", "a"}, {"/tmp/zelvor-evil", "e"}}, false},
      {"drive letter", {{"platform-tools/adb", "a"}, {"C:/evil.exe", "e"}}, false},
      {"backslash climbing", {{"platform-tools/adb", "a"}, {"..\\evil", "e"}}, false},
      {"symbolic link", {{"platform-tools/adb", "a"}, {"platform-tools/link", "/etc/passwd", true}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder dir;
    fs::path root = fs::weakly_canonical(dir / "data");
    fs::create_directories(root);
    std::string bytes = make_zip(c.members);
    if (c.safe) {
      EXPECT_NO_THROW(unpack_zip(bytes, root));
      EXPECT_TRUE(fs::exists(root / "platform-tools" / "adb"));
    } else {
      try {
        unpack_zip(bytes, root);
        ADD_FAILURE() << "accepted";
      } catch (const Error& e) {
        EXPECT_EQ(e.kind(), Kind::RuntimeError);
        EXPECT_STREQ(e.what(), UNSAFE_DOWNLOAD);
      }
      EXPECT_TRUE(fs::is_empty(root)) << "a harmless member was written";
      EXPECT_FALSE(fs::exists(dir / "evil"));
    }
  }
  {
    // A folder of the data folder that is a link to somewhere else leads outside.
    TempFolder dir;
    fs::path root = fs::weakly_canonical(dir / "data");
    fs::create_directories(root);
    fs::create_directories(dir / "elsewhere");
    std::error_code ec;
    // The first argument is the target, the second the link. The member name used below is
    // harmless by itself; only the link on disk takes it outside.
    fs::create_directory_symlink(dir / "elsewhere", root / "platform-tools", ec);
    // Windows gives symbolic links to administrators and developer mode only.
    if (!ec) {
      EXPECT_THROW(unpack_zip(make_zip({{"platform-tools/adb", "a"}}), root), Error);
      EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
    }
  }
  TempFolder dir;
  // Starts with the signature of a zip entry but has no central directory, so the first bytes
  // alone must not pass.
  EXPECT_THROW(unpack_zip("PK\x03\x04 not really", dir.path()), Error);
  EXPECT_THROW(unpack_zip("", dir.path()), Error);
}

TEST(UnpackZip, WhatTheMembersUnpackToIsCapped) {
  // 600 + 400 bytes of zeros pack into a few dozen bytes.
  std::string bytes =
      make_zip({{"platform-tools/adb", std::string(600, '\0')}, {"platform-tools/b", std::string(400, 'b')}});
  ASSERT_LT(bytes.size(), 600u);
  {
    TempFolder dir;
    fs::path root = fs::weakly_canonical(dir / "data");
    fs::create_directories(root);
    // 600 + 400 is exactly 1000, and the cap itself is still allowed.
    EXPECT_NO_THROW(unpack_zip(bytes, root, 1000));
    EXPECT_EQ(fs::file_size(root / "platform-tools" / "adb"), 600u);
  }
  TempFolder dir;
  fs::path root = fs::weakly_canonical(dir / "data");
  fs::create_directories(root);
  try {
    // One byte under the total. Each member alone would fit into 999, so the sizes have to be
    // added up.
    unpack_zip(bytes, root, 999);
    ADD_FAILURE() << "accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Kind::BadZipFile);
    EXPECT_STREQ(e.what(), "The download unpacks to more than 999 bytes.");
  }
  EXPECT_TRUE(fs::is_empty(root)) << "the sizes are checked before anything is written";
}
