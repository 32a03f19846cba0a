// The trace file: its name, its size limit, and what it masks.
#include <gtest/gtest.h>

#include <filesystem>

#include "ios/io/trace.h"
#include "ios/plist/plist.h"
#include "tests/fakes/lib/files.h"

using namespace zelvor;
using namespace zelvor::ios;
using zelvor::testing::read_file;
using zelvor::testing::TempFolder;

TEST(Trace, LinesGoToTheDevicesFileUntilItsLimit) {
  TempFolder dir;
  // Tracing is a switch for the whole process, so this also depends on other tests stopping what
  // they start.
  EXPECT_FALSE(io::tracing());
  io::trace("usbmux", "->", "nothing while off");
  // Each of the two dots and the slash becomes an underscore, giving "___00008110-X" in the file
  // name.
  io::start_trace(dir.path(), "../00008110-X", 400);
  ASSERT_TRUE(io::tracing());
  // The line break is written as a space, so one call stays one line in the file.
  io::trace("usbmux", "->", "first\nline");
  // The text alone comes to 50 * 20 = 1000 characters, well over the limit of 400.
  for (int i = 0; i < 50; ++i) io::trace("plist", "<-", std::string(20, 'a'));
  io::stop_trace();
  io::trace("usbmux", "->", "nothing after the stop");
  // The device name cannot leave the folder.
  std::string text = read_file(dir / "ios-trace-___00008110-X.log");
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.find(" usbmux -> first line\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("nothing"), std::string::npos) << text;
  std::string last = "The trace stops here: the file reached its size limit.\n";
  ASSERT_GE(text.size(), last.size());
  EXPECT_EQ(text.substr(text.size() - last.size()), last);
  // The closing notice is written on top of the limit, hence the extra length.
  EXPECT_LE(text.size(), 400 + last.size());
  // A file at its limit takes nothing more, also after a restart.
  io::start_trace(dir.path(), "../00008110-X", 400);
  io::trace("usbmux", "->", "more");
  io::stop_trace();
  EXPECT_EQ(read_file(dir / "ios-trace-___00008110-X.log"), text);
}

TEST(Trace, SecretsAreMaskedAndLongDataShownOnlyByItsSize) {
  auto p = plist::Plist::dict();
  p.set("Request", "StartSession");
  p.set("HostID", "5E7A1B2C-0000-4000-8000-123456789ABC");
  p.set("SystemBUID", "AB12CD34-0000-4000-8000-123456789ABC");
  p.set("Key", "ProductVersion");  // lockdown's name of a value
  p.set("EscrowBag", plist::Plist::data(io::Bytes(40, 0x5A)));
  p.set("Other", plist::Plist::data(io::Bytes(40, 0x6B)));
  p.set("Flag", plist::Plist::data(io::Bytes{0x01, 0x02}));
  p.set("Note", std::string(300, 'n'));
  // Masking goes by key name and keeps the length. Other data is shown as hex when short and by
  // size when long, and long text by its character count.
  std::string text = plist::trace_text(p.view());
  EXPECT_EQ(text,
            "{Request: \"StartSession\", HostID: <masked, 36 bytes>, SystemBUID: <masked, 36 bytes>, "
            "Key: \"ProductVersion\", EscrowBag: <masked, 40 bytes>, Other: <40 bytes>, Flag: <0102>, "
            "Note: <text, 300 characters>}");
  nlohmann::json j = {{"createListener", {{"key", "c2VjcmV0"}, {"transportProtocolType", "tcp"}}},
                      {"pairingData", {{"data", "AQID"}, {"kind", "setupManualPairing"}}}};
  // Here "key" is a secret, though the plist "Key" above is not. The sizes count the characters of
  // the string as it stands, 8 and 4.
  EXPECT_EQ(io::masked_json(j),
            "{\"createListener\":{\"key\":\"<masked, 8 bytes>\",\"transportProtocolType\":\"tcp\"},"
            "\"pairingData\":{\"data\":\"<masked, 4 bytes>\",\"kind\":\"setupManualPairing\"}}");
}
