// The device record, adb's device list, the adb runner and the scan over a real data.json.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/discovery/adb.h"
#include "app/discovery/record.h"
#include "app/discovery/scan.h"
#include "app/actions.h"
#include "app/scan_action.h"
#include "platform/json_text.h"
#include "core/store.h"
#include "platform/error.h"
#include "tests/fakes/lib/fake_adb.h"
#include "tests/fakes/lib/files.h"
#include "tests/fakes/lib/os.h"

using namespace zelvor;
using namespace zelvor::discovery;
using nlohmann::ordered_json;
using namespace zelvor::testing;

namespace {

// Sets the fake adb's environment in this process, so children started by the runner see it.
void use_fake_adb(const fakes::FakeAdb& adb) {
  // The last argument 1 overwrites a value that is already set, so a later fake takes over the
  // variables it shares with an earlier one. The values stay set after the test returns, and the
  // call must come before the first child process is started.
  for (const auto& [k, v] : adb.env()) setenv(k.c_str(), v.c_str(), 1);
}

}  // namespace

TEST(DeviceRecord, KeyNotesAndLinks) {
  EXPECT_EQ(link_key("ios", "00008030-001A", "usb"), "ios|00008030-001A|usb");
  EXPECT_EQ(link_key("android", "10.0.0.5:5555", "wifi"), "android|10.0.0.5:5555|wifi");
  EXPECT_EQ(trust_note("TimeoutError"), "Unlock and tap Trust (TimeoutError)");
  EXPECT_EQ(not_answering_note("ConnectionFailedError"),
            "Seen on Wi-Fi but not answering (ConnectionFailedError)");
  // Three shapes of serial are told apart: a plain one means a cable, while address:port and an
  // adb TLS service name both mean Wi-Fi.
  EXPECT_EQ(android_link("R58M12345"), "usb");
  EXPECT_EQ(android_link("192.168.1.4:5555"), "wifi");
  EXPECT_EQ(android_link("adb-R58M-xyz._adb-tls-connect._tcp"), "wifi");
  auto r = make_record("ios", "U", "usb", "iPhone", "?", "");
  // A fresh record has an empty key, which is still printed, as the empty note is. The members
  // that were not set, such as model and online, are left out of the text altogether.
  EXPECT_EQ(device_json(r).dump(),
            R"({"platform":"ios","id":"U","link":"usb","name":"iPhone","version":"?","note":"","key":""})");
}

TEST(AndroidRows, DeviceListLines) {
  // Thirteen lines give six rows. The header, the two daemon lines, the two error lines, the
  // single word and the empty line are dropped. Both tabs and runs of spaces separate the serial
  // from its state.
  std::string out =
      "List of devices attached\n"
      "* daemon not running; starting now at tcp:5037\n"
      "* daemon started successfully\n"
      "R58M123        device usb:1-1 product:a52 model:SM_A525F device:a52q transport_id:1\n"
      "PLAIN\tdevice\n"
      "AUTH123        unauthorized usb:1-2 transport_id:2\n"
      "192.168.1.4:5555 offline transport_id:3\n"
      "adb-X1-abc._adb-tls-connect._tcp device product:p model:Pixel_7 transport_id:4\n"
      "could not read ok from ADB Server\n"
      "adb: error: failed to read devices\n"
      "lonely\n"
      "\n"
      "NOPERM         no permissions (missing udev rules?); see "
      "[http://developer.android.com/tools/device.html]\n";
  Records rows = android_rows(out);
  // This must stop the test on a wrong count, because the loop below runs to rows.size() and would
  // read past the end of the expected array if there were more than six rows.
  ASSERT_EQ(rows.size(), 6u) << devices_json(rows).dump();
  struct Expect {
    const char* id;
    const char* link;
    const char* name;
    const char* note;
    // This is the state as adb words it: "device" gives true, the other states here give false.
    // The scan later changes it for phones on a cable, so AUTH is false in this test and true in
    // the scan tests.
    bool online;
  };
  // The name is the model: field with its underscores kept, or "Android" when the line has none.
  // Unauthorized, offline and no permissions all get the same note about allowing debugging.
  const Expect expect[] = {
      {"R58M123", "usb", "SM_A525F", "", true},
      {"PLAIN", "usb", "Android", "", true},
      {"AUTH123", "usb", "Android", NOTE_ALLOW_DEBUGGING, false},
      {"192.168.1.4:5555", "wifi", "Android", NOTE_ALLOW_DEBUGGING, false},
      {"adb-X1-abc._adb-tls-connect._tcp", "wifi", "Pixel_7", "", true},
      {"NOPERM", "usb", "Android", NOTE_ALLOW_DEBUGGING, false},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    // Adds the serial to the message of a failing check, since the loop would otherwise not say
    // which row was wrong.
    SCOPED_TRACE(expect[i].id);
    EXPECT_EQ(rows[i].platform, "android");
    EXPECT_EQ(rows[i].id, expect[i].id);
    EXPECT_EQ(rows[i].link, expect[i].link);
    EXPECT_EQ(rows[i].name, expect[i].name);
    EXPECT_EQ(rows[i].version, "");
    EXPECT_EQ(rows[i].note, expect[i].note);
    EXPECT_EQ(rows[i].online, expect[i].online);
  }
  // A list whose only line is the header, or nothing at all.
  EXPECT_TRUE(android_rows("List of devices attached\n").empty());
  EXPECT_TRUE(android_rows("").empty());
  // The first line is always the header, whatever it says.
  EXPECT_TRUE(android_rows("R58M123 device\n").empty());
}

TEST(AdbRunner, NoToolStartsNothing) {
  try {
    // With no tool path the runner throws before there is anything to start. The scan counts this
    // ValueError as an adb failure, so a download still under way does not end a scan.
    adb_with(std::nullopt, {"devices"});
    FAIL() << "no failure";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Kind::ValueError);
    EXPECT_STREQ(e.what(), ADB_STILL_DOWNLOADING);
  }
}

TEST(AdbRunner, OutputErrorsAndLimits) {
  fakes::FakeAdb adb;
  use_fake_adb(adb);
  // Each rule answers one exact argument. The "pieces" rule writes its parts in the given order,
  // standard error first, to show that the runner's result does not depend on the order of
  // writing.
  adb.script(nlohmann::json::array({
      {{"exact", "only-stderr"}, {"stderr", "  error: no devices/emulators found\n"}, {"exit", 1}},
      {{"exact", "both"}, {"stdout", "out\n"}, {"stderr", "err\n"}},
      {{"exact", "silent"}},
      {{"exact", "hang"}, {"hang", true}},
      {{"exact", "error-first"}, {"pieces", {{{"stderr", "err\n"}}, {{"stdout", "out\n"}}}}},
      {{"exact", "crash"}, {"stdout", "partial\n"}, {"signal", 11}},
  }));
  std::string tool = fakes::FakeAdb::program();
  EXPECT_EQ(adb_with(tool, {"only-stderr"}), "error: no devices/emulators found");  // exit code ignored
  // The two streams are joined first and only the ends are trimmed: "out\n" plus "err\n" becomes
  // "out\nerr", with the inner line break kept.
  EXPECT_EQ(adb_with(tool, {"both"}), "out\nerr");
  EXPECT_EQ(adb_with(tool, {"silent"}), "");
  // Standard output first, whatever order the two were written in.
  EXPECT_EQ(adb_with(tool, {"error-first"}), "out\nerr");
  // The device list is read from standard output only.
  EXPECT_EQ(adb_stdout_with(tool, {"both"}), "out\n");
  // Unlike adb_with, this runner does not trim, so the final line break is still there. Warnings
  // on standard error cannot be mistaken for rows of the device list.
  EXPECT_EQ(adb_stdout_with(tool, {"error-first"}), "out\n");
  // Both runners must refuse the output of a crashed adb. The script prints "partial" before the
  // signal, and a cut-off device list taken as an answer would look like phones that had gone
  // away.
  for (bool stdout_only : {false, true}) {
    try {
      stdout_only ? adb_stdout_with(tool, {"crash"}) : adb_with(tool, {"crash"});
      FAIL() << "a crash passed as an answer";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Kind::OSError);
#ifdef _WIN32
      // A Windows process ends with a status code and not with a signal, so the same scripted
      // crash is worded differently there.
      EXPECT_STREQ(e.what(), "adb ended abnormally (status 0xC0000005).");
#else
      EXPECT_STREQ(e.what(), "adb ended abnormally (signal 11).");
#endif
      // The scan tests show what this is for: an error of this kind leaves out the Android rows,
      // while other kinds end the scan.
      EXPECT_TRUE(is_adb_failure(e));
    }
  }
  try {
    // The third argument replaces the runner's own time limit. The scripted child does not end by
    // itself, so the call can return only by way of the limit.
    adb_with(tool, {"hang"}, std::chrono::milliseconds(800));
    FAIL() << "no time-out";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Kind::TimeoutError);
  }
  try {
    // A path that leads nowhere is a different failure from having no path: here a start is tried
    // and gives FileNotFoundError, where std::nullopt gives ValueError.
    adb_with("/nonexistent/adb", {"devices"});
    FAIL() << "started a missing tool";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Kind::FileNotFoundError);
  }
}

namespace {

// Stands in for everything a Scanner reads and writes. The sources capture this, so the rig must
// outlive the scanner and must not be moved. They read the members at the time of the call, which
// lets a test change the phones between two scans.
struct ScanRig {
  // Declared first and so destroyed last: the store that points into this folder is gone before
  // the folder is.
  TempFolder dir;
  std::unique_ptr<Store> store;
  Records usb, wifi;
  PairedMap paired;
  std::string android_out = "List of devices attached\n";
  // When set, this runs in place of android_out. Tests use it to throw or to hold a scan up for a
  // while.
  std::function<std::string()> android;
  std::vector<std::string> logged;
  // Empty means that publish was not called, which differs from a published list with no phones in
  // it.
  std::optional<Records> published;
  std::mutex m;

  ScanRig() { store = std::make_unique<Store>(dir / "data.json"); }
  void reopen() { store = std::make_unique<Store>(dir / "data.json"); }

  ScanSources sources() {
    ScanSources s;
    s.usb = [this] { return usb; };
    s.wifi = [this] { return wifi; };
    s.paired = [this] { return paired; };
    s.android = [this] { return android ? android() : android_out; };
    s.log_once = [this](const std::string& t) {
      std::lock_guard lock(m);
      logged.push_back(t);
    };
    s.publish = [this](const Records& r) { published = r; };
    return s;
  }
};

// The model is set after make_record, which leaves it out. A phone that could not be read, such as
// LOCKED in the reply test, is therefore built with make_record directly.
Record usb_phone(const std::string& id, const std::string& name, const std::string& version,
                 const std::string& note = "") {
  Record r = make_record("ios", id, "usb", name, version, note);
  r.model = "iPhone14,2";
  return r;
}

// Keeps the order and any duplicates, so one comparison of keys checks which rows there are, how
// many and in what order.
std::vector<std::string> keys_of(const Records& list) {
  std::vector<std::string> keys;
  for (const auto& r : list) keys.push_back(r.key);
  return keys;
}

}  // namespace

TEST(Scan, EmptyEverywhereStillSaves) {
  ScanRig rig;
  Scanner scanner(*rig.store, rig.sources());
  auto list = scanner.scan();
  EXPECT_TRUE(list.empty());
  ASSERT_TRUE(rig.published);
  EXPECT_TRUE(rig.published->empty());
  // Every scan rewrites data.json, even when nothing changed.
  EXPECT_TRUE(std::filesystem::exists(rig.dir / "data.json"));
  // The saved member must be an empty object, not null and not missing.
  EXPECT_EQ(ordered_json::parse(read_file(rig.dir / "data.json"))["devices"], ordered_json::object());
}

TEST(Scan, OrderKeysSavedAndOnline) {
  ScanRig rig;
  // USB1 has a version that was read and will be saved. LOCKED has "?" and will not be, which
  // decides whether the phone gets a second row further down.
  rig.usb = {usb_phone("USB1", "Anna's iPhone", "17.2"),
             usb_phone("LOCKED", "iPhone", "?", trust_note("TimeoutError"))};
  Record w1 = make_record("ios", "WIFI1", "wifi", "Bob", "16.7", NOTE_FOUND_ON_WIFI);
  Record w2 = make_record("ios", "SAVED17", "wifi", "iPhone", "17+", NOTE_FOUND_ON_WIFI);
  Record w3 = make_record("ios", "NEW17", "wifi", "iPhone", "17+", NOTE_FOUND_ON_WIFI);
  rig.wifi = {w1, w2, w3};
  {
    // The store's lock guards data. The inner block gives it back before scan() starts, because
    // the scan works on the same data.
    std::lock_guard lock(rig.store->lock);
    rig.store->data["devices"] = {{"SAVED17", {{"name", "Carla"}, {"version", "17.5"}}},
                                  {"OLDPAIR", {{"name", "Dora"}, {"version", "15.1"}}},
                                  {"NOTHEARD", {{"name", "Eve"}, {"version", "16.0"}}}};
  }
  // The flag picks the note: true gives the "paired" note, false the one about an old pairing.
  // OLDPAIR and NOTHEARD are also saved, the other two are known from pairing alone.
  rig.paired = {{"OLDPAIR", false}, {"PAIRONLY", true}, {"PAIRONLY2", false}, {"NOTHEARD", true}};
  rig.android_out = "List of devices attached\nAUTH unauthorized usb:1\n10.1.1.2:5555 offline\n";
  Scanner scanner(*rig.store, rig.sources());
  auto list = scanner.scan();
  // Twelve rows: 2 on USB, 3 heard, 3 saved, 2 paired, 2 Android. USB1 is there twice because this
  // scan saves it before it lists the saved phones, so it also counts as saved but not heard.
  // WIFI1 is saved as well, but it was heard and gets no second row. LOCKED was not saved and has
  // only its USB row.
  EXPECT_EQ(keys_of(list), (std::vector<std::string>{
                               "ios|USB1|usb", "ios|LOCKED|usb",                          // USB
                               "ios|WIFI1|wifi", "ios|SAVED17|wifi", "ios|NEW17|wifi",    // heard
                               "ios|OLDPAIR|wifi", "ios|NOTHEARD|wifi", "ios|USB1|wifi",  // saved, not heard
                               "ios|PAIRONLY|wifi", "ios|PAIRONLY2|wifi",                 // paired only
                               "android|AUTH|usb", "android|10.1.1.2:5555|wifi"}))
      << devices_json(list).dump();
  // Returns a copy, or a default Record for a key that is not in the list, so a missing row shows
  // up as a failed check on its name or note and not as a crash.
  auto at = [&](const std::string& key) {
    for (const auto& r : list)
      if (r.key == key) return r;
    return Record();
  };
  EXPECT_EQ(at("ios|USB1|usb").online, true);
  EXPECT_EQ(at("ios|LOCKED|usb").name, "iPhone");
  EXPECT_EQ(at("ios|LOCKED|usb").note, "Unlock and tap Trust (TimeoutError)");
  // An announcement-only finding takes the saved name and version; an unknown one stays as it is.
  EXPECT_EQ(at("ios|SAVED17|wifi").name, "Carla");
  EXPECT_EQ(at("ios|SAVED17|wifi").version, "17.5");
  EXPECT_EQ(at("ios|SAVED17|wifi").note, NOTE_FOUND_ON_WIFI);
  EXPECT_EQ(at("ios|SAVED17|wifi").online, true);
  EXPECT_EQ(at("ios|NEW17|wifi").version, "17+");
  // Saved and paired rows have no "online".
  EXPECT_EQ(at("ios|OLDPAIR|wifi").note, NOTE_OLD_PAIRING);
  // A missing row would pass this check too, since a default Record has no online value either.
  // The note check above it is what proves the row exists.
  EXPECT_FALSE(at("ios|OLDPAIR|wifi").online.has_value());
  EXPECT_EQ(at("ios|NOTHEARD|wifi").note, NOTE_PAIRED);
  // USB1 has no entry in the paired map, so its saved row gets the third possible note. Its
  // version 17.2 comes from what the USB finding has just stored.
  EXPECT_EQ(at("ios|USB1|wifi").note, NOTE_SAVED_NOT_SEEN);
  EXPECT_EQ(at("ios|USB1|wifi").version, "17.2");
  // Nothing is saved for this id, so a stock name and "17+" fill the gaps.
  EXPECT_EQ(at("ios|PAIRONLY|wifi").name, PAIRED_ONLY_NAME);
  EXPECT_EQ(at("ios|PAIRONLY|wifi").version, "17+");
  EXPECT_EQ(at("ios|PAIRONLY|wifi").note, NOTE_PAIRED);
  EXPECT_EQ(at("ios|PAIRONLY2|wifi").note, NOTE_OLD_PAIRING);
  EXPECT_FALSE(at("ios|PAIRONLY|wifi").online.has_value());
  // An Android phone on USB is online whatever its state; on Wi-Fi it follows the state.
  EXPECT_EQ(at("android|AUTH|usb").online, true);
  // The note still asks for permission although the row is online: for a cable, online says the
  // phone is there, not that adb may use it.
  EXPECT_EQ(at("android|AUTH|usb").note, NOTE_ALLOW_DEBUGGING);
  EXPECT_EQ(at("android|10.1.1.2:5555|wifi").online, false);
  // Saved: the USB phone with a version and the Wi-Fi finding with a real version, in first-insertion order;
  // never "?" or "17+".
  auto saved = ordered_json::parse(read_file(rig.dir / "data.json"))["devices"];
  std::vector<std::string> ids;
  for (const auto& [id, v] : saved.items()) ids.push_back(id);
  // The three entries set above keep their places, then come USB1 and WIFI1, as USB findings are
  // stored before Wi-Fi ones. ordered_json keeps this order through the file.
  EXPECT_EQ(ids, (std::vector<std::string>{"SAVED17", "OLDPAIR", "NOTHEARD", "USB1", "WIFI1"}));
  EXPECT_EQ(saved["WIFI1"], (ordered_json{{"name", "Bob"}, {"version", "16.7"}}));
  // The phone was heard with "17+", and that must not replace the exact version saved earlier.
  EXPECT_EQ(saved["SAVED17"]["version"], "17.5");
  ASSERT_TRUE(rig.published);
  EXPECT_EQ(keys_of(*rig.published), keys_of(list));
}

TEST(Scan, ListingFailuresAreLoggedAndTheRestGoesOn) {
  ScanRig rig;
  // A copy of the rig's sources in which the three listings are replaced. Logging, pairing and
  // publishing still go to the rig.
  ScanSources s = rig.sources();
  s.usb = []() -> Records { throw Error(Kind::ConnectionFailedError, "usbmuxd is not running"); };
  s.wifi = []() -> Records { throw Error(Kind::OSError, "no network"); };
  s.android = []() -> std::string { throw value_error(ADB_STILL_DOWNLOADING); };
  {
    std::lock_guard lock(rig.store->lock);
    rig.store->data["devices"] = {{"S1", {{"name", "Old"}, {"version", "15.0"}}}};
  }
  Scanner scanner(*rig.store, s);
  auto list = scanner.scan();
  // The saved phone is still listed, because saved rows come from the store and need no working
  // listing.
  EXPECT_EQ(keys_of(list), std::vector<std::string>{"ios|S1|wifi"});
  // The exact list also shows that the third failure, adb still downloading, adds no line of its
  // own.
  EXPECT_EQ(rig.logged, (std::vector<std::string>{"iPhone scan failed: usbmuxd is not running",
                                                  "Wi-Fi scan failed: no network"}));
}

TEST(Scan, AdbFailuresGiveNoAndroidRowsOtherFailuresEndTheScan) {
  // Each of these kinds counts as an adb failure: no Android rows, nothing logged, and the scan
  // ends normally. A new rig per kind keeps one round's state out of the next.
  for (Kind kind : {Kind::ValueError, Kind::TimeoutError, Kind::OSError, Kind::FileNotFoundError}) {
    ScanRig rig;
    rig.android = [kind]() -> std::string { throw Error(kind, "x"); };
    Scanner scanner(*rig.store, rig.sources());
    EXPECT_TRUE(scanner.scan().empty()) << kind;
    EXPECT_TRUE(rig.logged.empty()) << kind;
  }
  ScanRig rig;
  rig.android = []() -> std::string { throw Error(Kind::RuntimeError, "unexpected"); };
  Scanner scanner(*rig.store, rig.sources());
  EXPECT_THROW(scanner.scan(), Error);
  // The error leaves scan() before the publish step, so the page keeps whatever list it had.
  EXPECT_FALSE(rig.published);
}

TEST(Scan, BrokenSavedDevicesAreSkippedWithOneLine) {
  ScanRig rig;
  {
    std::lock_guard lock(rig.store->lock);
    // One good entry, one without a name and one that is no object. The broken two are left out of
    // the list, and each of them accounts for one logged line.
    rig.store->data["devices"] = {
        {"GOOD", {{"name", "G"}, {"version", "16.1"}}}, {"NONAME", {{"version", "16.1"}}}, {"NUMBER", 5}};
  }
  Scanner scanner(*rig.store, rig.sources());
  EXPECT_EQ(keys_of(scanner.scan()), std::vector<std::string>{"ios|GOOD|wifi"});
  EXPECT_EQ(rig.logged.size(), 2u);

  ScanRig list_rig;
  {
    std::lock_guard lock(list_rig.store->lock);
    list_rig.store->data["devices"] = ordered_json::array({1, 2});
  }
  // A phone with a real version gives the scan something to save, and saving it turns the broken
  // array into an object before the saved phones are read. That is why this half logs nothing.
  list_rig.usb = {usb_phone("U", "Phone", "16.0")};
  Scanner s2(*list_rig.store, list_rig.sources());
  EXPECT_EQ(keys_of(s2.scan()), (std::vector<std::string>{"ios|U|usb", "ios|U|wifi"}));
  EXPECT_EQ(list_rig.logged.size(), 0u);  // the new entry replaced the broken member
  EXPECT_EQ(ordered_json::parse(read_file(list_rig.dir / "data.json"))["devices"]["U"]["name"], "Phone");
}

TEST(Scan, FailedSaveLeavesFoundAsItWas) {
  ScanRig rig;
  Scanner scanner(*rig.store, rig.sources());
  // Set after the scanner was made, which works because the source reads android_out when it is
  // called.
  rig.android_out = "List of devices attached\nA1 device\n";
  ASSERT_EQ(scanner.scan().size(), 1u);
  ASSERT_TRUE(rig.published);
  // A folder where data.json.tmp must go makes the save fail.
  rig.store->path = rig.dir / "no" / "data.json";
  std::filesystem::create_directories(rig.dir / "no");
  std::filesystem::create_directories(rig.dir / "no" / "data.tmp");
  std::filesystem::create_directories(rig.dir / "no" / "data.json.tmp");
  // The target is a folder as well, and a file cannot be renamed over a folder.
  std::filesystem::create_directories(rig.dir / "no" / "data.json");
  // The first scan has published already. Without this reset the check after the failed scan could
  // not tell an old list from a new one.
  rig.published.reset();
  rig.android_out = "List of devices attached\nA2 device\n";
  EXPECT_ANY_THROW(scanner.scan());
  EXPECT_FALSE(rig.published);
  // The lock was released: a later scan runs.
  rig.store->path = rig.dir / "data.json";
  // A1 is gone from the list: Android rows come from the current adb answer alone and are not
  // remembered from an earlier scan.
  EXPECT_EQ(keys_of(scanner.scan()), std::vector<std::string>{"android|A2|usb"});
}

TEST(Scan, TwoScansRunOneAfterTheOther) {
  ScanRig rig;
  std::atomic<int> inside{0}, most{0}, calls{0};
  rig.android = [&] {
    // Counts the scans that are inside the listing at this moment. One at a time gives 1 in both
    // calls, while two overlapping ones would give 2.
    int now = ++inside;
    most = std::max(most.load(), now);
    // Holds the listing open long enough for the other thread to get in if nothing kept it out.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    --inside;
    ++calls;
    return std::string("List of devices attached\nA1 device\n");
  };
  Scanner scanner(*rig.store, rig.sources());
  Records a, b;
  // Each thread writes its own list, and the lists are read after both joins, so they need no
  // lock.
  std::thread t1([&] { a = scanner.scan(); });
  std::thread t2([&] { b = scanner.scan(); });
  t1.join();
  t2.join();
  EXPECT_EQ(most.load(), 1);
  // The second scan waits and then asks adb itself. It does not take over the first one's answer.
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(keys_of(a), std::vector<std::string>{"android|A1|usb"});
  EXPECT_EQ(keys_of(b), std::vector<std::string>{"android|A1|usb"});
}

TEST(ScanAction, ListsFakeAdbPhones) {
  fakes::FakeAdb adb;
  adb.devices("R58M device model:SM_A525F;10.0.0.9:5555 offline;ZX unauthorized");
  use_fake_adb(adb);
  ScanRig rig;
  ScanSources s = rig.sources();
  // Goes through the real runner and a real child process, where the other scan tests use ready
  // text. The fake's environment must be set by then.
  s.android = [] { return adb_stdout_with(fakes::FakeAdb::program(), {"devices", "-l"}); };
  Scanner scanner(*rig.store, s);
  nlohmann::ordered_json reply;
  reply["devices"] = scan_devices(scanner);
  ASSERT_TRUE(reply["devices"].is_array());
  std::vector<std::string> keys;
  for (const auto& r : reply["devices"]) keys.push_back(r["key"]);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"android|R58M|usb", "android|10.0.0.9:5555|wifi", "android|ZX|usb"}));
  // The name comes from the model: field of the fake's list. Without that field the row would be
  // called "Android".
  EXPECT_EQ(reply["devices"][0]["name"], "SM_A525F");
  EXPECT_EQ(reply["devices"][1]["online"], false);
  EXPECT_EQ(reply["devices"][2]["note"], NOTE_ALLOW_DEBUGGING);
  EXPECT_EQ(reply["devices"][2]["online"], true);
  bool asked = false;
  // The fake notes its calls with the arguments joined by spaces. This proves that the rows came
  // from a long listing that was really asked for.
  for (const auto& c : adb.joined_calls()) asked = asked || c == "devices -l";
  EXPECT_TRUE(asked);
}

// The page's "scan" reply, written whole for one fixed set of found phones: every kind of record, the
// page's member order (a USB iPhone's "online" after its key, every other one before), texts that need
// escaping, a name with a byte that is no UTF-8, and versions the listings could not read.
TEST(ScanAction, ReplyTextForFixedPhones) {
  ScanRig rig;
  Record dev_off = usb_phone("DEV", "Dev", "16.1", NOTE_DEVMODE_OFF);
  dev_off.model = "iPhone15,3";
  dev_off.devmode_off = true;
  Record no_model = usb_phone("OLD", "Old \xff phone", "15.8");
  // An empty model is still printed as "model": "", while LOCKED, whose model was not set, has no
  // such member at all.
  no_model.model = "";
  rig.usb = {usb_phone("USB1", "Anna's \"Pro\" iPhone \xc3\xa9", "17.2"), dev_off,
             make_record("ios", "LOCKED", "usb", "iPhone", "?", trust_note("TimeoutError")), no_model};
  // MUTE was heard but gave no version. It is online, yet it is not saved.
  rig.wifi = {make_record("ios", "WIFI1", "wifi", "Bob", "16.7", NOTE_FOUND_ON_WIFI),
              make_record("ios", "SAVED17", "wifi", "iPhone", "17+", NOTE_FOUND_ON_WIFI),
              make_record("ios", "MUTE", "wifi", "iPhone", "?", not_answering_note("TimeoutError"))};
  {
    std::lock_guard lock(rig.store->lock);
    rig.store->data["devices"] = {{"SAVED17", {{"name", "Carla"}, {"version", "17.5"}}},
                                  {"OLDPAIR", {{"name", "Dora"}, {"version", "15.1"}}}};
  }
  rig.paired = {{"OLDPAIR", false}, {"PAIRONLY", true}};
  rig.android_out =
      "List of devices attached\nR58M device usb:1 model:SM_A525F\nAUTH unauthorized usb:2\n"
      "10.1.1.2:5555 offline\n";
  Scanner scanner(*rig.store, rig.sources());
  ordered_json reply;
  reply["devices"] = scan_devices(scanner);
  // Compared as text, so member order, spacing and escapes all count. The raw strings need the j
  // delimiter because notes such as (TimeoutError)" contain the pair of characters that would end
  // a plain raw string. Fifteen rows are expected: 4 on USB, 3 heard, 4 saved, 1 paired and 3
  // Android. The Wi-Fi row of DEV is built from the saved name and version, so it has neither the
  // model nor the Developer Mode member.
  EXPECT_EQ(
      json_text(reply),
      R"j({"devices": [{"platform": "ios", "id": "USB1", "link": "usb", )j"
      R"j("name": "Anna's \"Pro\" iPhone \u00e9", "version": "17.2", "note": "", "model": "iPhone14,2", )j"
      R"j("key": "ios|USB1|usb", "online": true}, )j"
      R"j({"platform": "ios", "id": "DEV", "link": "usb", "name": "Dev", "version": "16.1", )j"
      R"j("note": "Developer Mode is off", "model": "iPhone15,3", "devmode_off": true, )j"
      R"j("key": "ios|DEV|usb", "online": true}, )j"
      R"j({"platform": "ios", "id": "LOCKED", "link": "usb", "name": "iPhone", "version": "?", )j"
      R"j("note": "Unlock and tap Trust (TimeoutError)", "key": "ios|LOCKED|usb", "online": true}, )j"
      R"j({"platform": "ios", "id": "OLD", "link": "usb", "name": "Old \ufffd phone", "version": "15.8", )j"
      R"j("note": "", "model": "", "key": "ios|OLD|usb", "online": true}, )j"
      R"j({"platform": "ios", "id": "WIFI1", "link": "wifi", "name": "Bob", "version": "16.7", )j"
      R"j("note": "Found on Wi-Fi", "online": true, "key": "ios|WIFI1|wifi"}, )j"
      R"j({"platform": "ios", "id": "SAVED17", "link": "wifi", "name": "Carla", "version": "17.5", )j"
      R"j("note": "Found on Wi-Fi", "online": true, "key": "ios|SAVED17|wifi"}, )j"
      R"j({"platform": "ios", "id": "MUTE", "link": "wifi", "name": "iPhone", "version": "?", )j"
      R"j("note": "Seen on Wi-Fi but not answering (TimeoutError)", "online": true, )j"
      R"j("key": "ios|MUTE|wifi"}, )j"
      R"j({"platform": "ios", "id": "OLDPAIR", "link": "wifi", "name": "Dora", "version": "15.1", )j"
      R"j("note": "Old Wi-Fi pairing. Plug in once and press Set up Wi-Fi (iPhone) again", )j"
      R"j("key": "ios|OLDPAIR|wifi"}, )j"
      R"j({"platform": "ios", "id": "USB1", "link": "wifi", "name": "Anna's \"Pro\" iPhone \u00e9", )j"
      R"j("version": "17.2", )j"
      R"j("note": "Saved, but not seen on Wi-Fi. Unlock it, keep it awake, same network as this PC", )j"
      R"j("key": "ios|USB1|wifi"}, )j"
      R"j({"platform": "ios", "id": "DEV", "link": "wifi", "name": "Dev", "version": "16.1", )j"
      R"j("note": "Saved, but not seen on Wi-Fi. Unlock it, keep it awake, same network as this PC", )j"
      R"j("key": "ios|DEV|wifi"}, )j"
      R"j({"platform": "ios", "id": "OLD", "link": "wifi", "name": "Old \ufffd phone", "version": "15.8", )j"
      R"j("note": "Saved, but not seen on Wi-Fi. Unlock it, keep it awake, same network as this PC", )j"
      R"j("key": "ios|OLD|wifi"}, )j"
      R"j({"platform": "ios", "id": "PAIRONLY", "link": "wifi", "name": "iPhone (paired for Wi-Fi)", )j"
      R"j("version": "17+", "note": "Paired for Wi-Fi. Connect will search your network for it", )j"
      R"j("key": "ios|PAIRONLY|wifi"}, )j"
      R"j({"platform": "android", "id": "R58M", "link": "usb", "name": "SM_A525F", "version": "", )j"
      R"j("note": "", "online": true, "key": "android|R58M|usb"}, )j"
      R"j({"platform": "android", "id": "AUTH", "link": "usb", "name": "Android", "version": "", )j"
      R"j("note": "Allow USB debugging on the phone", "online": true, "key": "android|AUTH|usb"}, )j"
      R"j({"platform": "android", "id": "10.1.1.2:5555", "link": "wifi", "name": "Android", )j"
      R"j("version": "", "note": "Allow USB debugging on the phone", "online": false, )j"
      R"j("key": "android|10.1.1.2:5555|wifi"}]})j");
  // What the store kept: read versions only, in first-insertion order.
  EXPECT_EQ(json_text(ordered_json::parse(read_file(rig.dir / "data.json"))["devices"]),
            R"j({"SAVED17": {"name": "Carla", "version": "17.5"}, "OLDPAIR": {"name": "Dora", )j"
            R"j("version": "15.1"}, )j"
            R"j("USB1": {"name": "Anna's \"Pro\" iPhone \u00e9", "version": "17.2"}, )j"
            R"j("DEV": {"name": "Dev", "version": "16.1"}, "OLD": {"name": "Old \ufffd phone", )j"
            R"j("version": "15.8"}, )j"
            R"j("WIFI1": {"name": "Bob", "version": "16.7"}})j");
}
