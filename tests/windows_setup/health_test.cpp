// The health table from scripted sources: services, runtime files, Apple's device list, adb and one scan.
#include <gtest/gtest.h>

#include "tests/windows_setup/fake_pc.h"

using namespace zelvor::windows_setup;
using zelvor::testing::FakePc;
using zelvor::testing::sc_state;
using ojson = nlohmann::ordered_json;

namespace {

// The answers one health run is given. The defaults describe a PC with both services running, the
// runtime present, adb found and no phone, so a test states just what differs. `scans` is the one
// output: it counts how often the scan ran.
struct Sources {
  std::string amds = "RUNNING", bonjour = "RUNNING";
  bool runtime = true;
  std::optional<std::size_t> devices = 0;
  bool devices_fail = false;
  std::optional<std::string> adb = "C:\\adb\\adb.exe";
  std::vector<zelvor::links::DeviceRecord> records;
  int scans = 0;
};

// Turns `s` into a scripted PC and returns its health table. The commands that were run stay in
// `fake.commands`, so a caller can check them afterwards.
ojson run_health(FakePc& fake, Sources& s, bool windows = true) {
  fake.answer = [&](const Command& c) -> std::optional<std::string> {
    // An `sc` query for any service but Bonjour gets the `amds` state. Reading `argv[2]` relies on
    // the form "sc query <service>".
    if (c.argv[0] == fake.program("sc")) return sc_state(c.argv[2] == BONJOUR_SERVICE ? s.bonjour : s.amds);
    // On Linux a service's state is whether pidof prints a process number. "STOPPED" and "missing"
    // both give empty output here, so a test tells them apart through `fake.files`.
    if (c.argv == std::vector<std::string>{fake.program("pidof", false), "avahi-daemon"})
      return s.bonjour == "RUNNING" ? "77\n" : "";
    if (c.argv == std::vector<std::string>{fake.program("pidof", false), "usbmuxd"})
      return s.amds == "RUNNING" ? "76\n" : "";
    return std::nullopt;
  };
  // This assignment replaces the whole file set. A test that adds its own files before the call
  // must set `runtime` to false, or they are lost.
  if (s.runtime)
    fake.files = {runtime_library(fake.pc(), "vcruntime140.dll"), runtime_library(fake.pc(), "ucrtbase.dll")};
  auto pc = fake.pc(windows);
  // `FakePc::pc` leaves this source, the adb path and the scan unset, so they are filled in here.
  // `devices_fail` is tested first and wins over any value in `devices`.
  pc.apple_devices = [&]() -> std::optional<std::size_t> {
    if (s.devices_fail) throw std::runtime_error("no service");
    return s.devices;
  };
  pc.adb_path = [&] { return s.adb; };
  pc.scan = [&] {
    ++s.scans;
    return s.records;
  };
  return health(pc);
}

// The name doubles as the id, and the key joins platform, name and link: Ann's iPhone over USB
// becomes "ios|Ann's iPhone|usb", so the same phone on Wi-Fi gets a different key.
zelvor::links::DeviceRecord record(const std::string& platform, const std::string& link,
                                   const std::string& name, const std::string& version,
                                   const std::string& note, std::optional<bool> online = std::nullopt) {
  return {.platform = platform,
          .id = name,
          .link = link,
          .name = name,
          .version = version,
          .note = note,
          .online = online,
          .key = platform + "|" + name + "|" + link};
}

// The first cell of each row, in table order. A cell that is not a string makes the conversion
// throw, which fails the test.
std::vector<std::string> labels(const ojson& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r[0]);
  return out;
}

}  // namespace

TEST(Health, NoPhoneAtAll) {
  FakePc fake;
  Sources s;
  ojson rows = run_health(fake, s);
  ASSERT_EQ(rows.size(), 7u) << rows.dump();
  for (const auto& r : rows) {
    ASSERT_EQ(r.size(), 3u);
    EXPECT_TRUE(r[0].is_string() && r[1].is_string() && r[2].is_boolean()) << r.dump();
  }
  // The first label is taken from the result itself, so its text is left open; the other labels
  // and the order of the rows are fixed.
  EXPECT_EQ(labels(rows), (std::vector<std::string>{rows[0][0], "iPhone library", "Apple connection service",
                                                    "Android tool (adb)", "Wi-Fi discovery (Bonjour)",
                                                    "Windows C++ runtime", "Phones seen on Wi-Fi"}));
  EXPECT_EQ(rows[0][2], true);
  // Zero devices still counts as good, because the row reports the service and not the phones.
  // Comparing the dumped row checks label, text and flag at once; backslashes in it are doubled by
  // JSON escaping.
  EXPECT_EQ(rows[2].dump(), R"j(["Apple connection service","Running, 0 device(s)",true])j");
  EXPECT_EQ(rows[3].dump(), R"j(["Android tool (adb)","C:\\adb\\adb.exe",true])j");
  EXPECT_EQ(rows[4].dump(), R"j(["Wi-Fi discovery (Bonjour)","Running",true])j");
  EXPECT_EQ(rows[5].dump(), R"j(["Windows C++ runtime","Present",true])j");
  // With no phone, the Wi-Fi row turns false and its text becomes a hint. The test holds just the
  // hint's start and its mention of the firewall, so the rest can be reworded.
  EXPECT_EQ(rows[6][2], false);
  std::string hint = rows[6][1];
  EXPECT_EQ(hint.rfind("None now.", 0), 0u) << hint;
  EXPECT_NE(hint.find("Windows Firewall"), std::string::npos) << hint;
  EXPECT_EQ(s.scans, 1);
}

TEST(Health, MissingPartsAndPhones) {
  FakePc fake;
  Sources s;
  s.devices_fail = true;
  s.bonjour = "STOPPED";
  s.runtime = false;
  s.adb.reset();
  // Three USB phones and four Wi-Fi records that differ in `online`: two are true, one is false
  // and one is unset.
  s.records = {
      record("ios", "usb", "Ann's iPhone", "17.2", ""),
      record("android", "usb", "Pixel_7", "", ""),
      record("ios", "usb", "Old", "15.1", "Developer Mode is off"),
      record("ios", "wifi", "Ann's iPhone", "17.2", "", true),
      record("android", "wifi", "10.0.0.7:5555", "", "", true),
      record("android", "wifi", "10.0.0.8:5555", "", "", false),
      record("ios", "wifi", "Saved", "16.0", "Saved, but not seen on Wi-Fi"),
  };
  ojson rows = run_health(fake, s);
  // The seven fixed rows plus one for each USB phone. Wi-Fi records add no rows of their own.
  ASSERT_EQ(rows.size(), 10u) << rows.dump();
  // `amds` is still "RUNNING" here, so it is the throwing device list that turns this row false.
  // The exception is absorbed into the row and the table goes on.
  EXPECT_EQ(rows[2].dump(), R"j(["Apple connection service","Install Apple Devices or iTunes",false])j");
  EXPECT_EQ(rows[3].dump(),
            R"j(["Android tool (adb)","Downloading on first start. Needs internet.",false])j");
  EXPECT_EQ(rows[4].dump(), ojson::array({"Wi-Fi discovery (Bonjour)", BONJOUR_MISSING, true}).dump())
      << "Bonjour is never required";
  EXPECT_EQ(rows[5][2], false);
  std::string runtime = rows[5][1];
  EXPECT_EQ(runtime.rfind("Missing. Install 'Microsoft Visual C++ Redistributable' from ", 0), 0u) << runtime;
  // Counts the records with `online` true: Ann's iPhone and 10.0.0.7. The false one and the saved
  // one, whose `online` is unset, are left out.
  EXPECT_EQ(rows[6].dump(), R"j(["Phones seen on Wi-Fi","2",true])j");
  EXPECT_EQ(rows[7].dump(), R"j(["Ann's iPhone","ios 17.2 ready",true])j");
  // The two spaces are expected: the version is empty, and the text is still platform, space,
  // version, space, "ready".
  EXPECT_EQ(rows[8].dump(), R"j(["Pixel_7","android  ready",true])j");
  // A note replaces the "ready" text, version included, and makes the row false.
  EXPECT_EQ(rows[9].dump(), R"j(["Old","Developer Mode is off",false])j");
}

// Unlike a failing device list, a failing scan is not turned into a row: the exception reaches the
// caller. The PC is built by hand because the scan in `run_health` cannot be told to throw.
TEST(Health, ScanFailureFailsTheTable) {
  FakePc fake;
  auto pc = fake.pc();
  pc.apple_devices = [] { return std::optional<std::size_t>(0); };
  pc.adb_path = [] { return std::optional<std::string>(); };
  pc.scan = []() -> std::vector<zelvor::links::DeviceRecord> { throw std::runtime_error("scan broke"); };
  EXPECT_THROW(health(pc), std::runtime_error);
}

TEST(Health, LinuxCounterparts) {
  {
    FakePc fake;
    Sources s;
    s.devices = 2;
    ojson rows = run_health(fake, s, false);
    EXPECT_EQ(labels(rows), (std::vector<std::string>{
                                rows[0][0], "iPhone library", "Apple connection service (usbmuxd)",
                                "Android tool (adb)", "Wi-Fi discovery (avahi)", "Phones seen on Wi-Fi"}))
        << "no Windows runtime row on Linux";
    EXPECT_EQ(rows[2].dump(), R"j(["Apple connection service (usbmuxd)","Running, 2 device(s)",true])j");
    EXPECT_EQ(rows[4].dump(), R"j(["Wi-Fi discovery (avahi)","Running",true])j");
    // `program("sc")` gives the Windows path even in this Linux run, so the loop proves that no
    // service query of the Windows kind was sent.
    for (const auto& c : fake.commands) EXPECT_NE(c.argv[0], fake.program("sc"));
  }
  {
    FakePc fake;
    Sources s;
    s.devices.reset();
    s.amds = "STOPPED";
    s.bonjour = "STOPPED";
    s.runtime = false;
    // pidof finds no process and there is no device list, so this file alone makes the answer "Not
    // running". It survives `run_health` because `runtime` is false.
    fake.files.insert("/usr/sbin/usbmuxd");
    ojson rows = run_health(fake, s, false);
    EXPECT_EQ(
        rows[2].dump(),
        R"j(["Apple connection service (usbmuxd)","Not running. It starts when an iPhone is plugged in",false])j");
    EXPECT_EQ(rows[4].dump(), ojson::array({"Wi-Fi discovery (avahi)", AVAHI_MISSING, true}).dump());
  }
  {
    FakePc fake;
    Sources s;
    s.devices.reset();
    // For pidof this equals "STOPPED". What changes the text to "Not installed" is that no usbmuxd
    // file exists in this block.
    s.amds = "missing";
    s.runtime = false;
    ojson rows = run_health(fake, s, false);
    EXPECT_EQ(
        rows[2].dump(),
        R"j(["Apple connection service (usbmuxd)","Not installed. Install the usbmuxd package",false])j");
  }
}
