// The worker's iPhone roads from a phone that has no developer image mounted: the image is downloaded,
// signed where needed and mounted, and the user sees each step as a status event.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ios/ddi/personalized.h"
#include "ios/tunnel/core_device.h"
#include "tests/fakes/lib/fake_core_device.h"
#include "tests/fakes/lib/fake_phone_net.h"
#include "tests/fakes/lib/fake_phone_process.h"
#include "tests/fakes/lib/ios_fake_http.h"
#include "tests/fakes/lib/ios_fake_rig.h"
#include "tests/fakes/lib/ios_fake_tss.h"
#include "tests/worker/worker_process.h"

using namespace std::chrono_literals;
using namespace zelvor;
using fakes::FakeIosRig;
using fakes::LocationCommand;
using zelvor::testing::Event;
using zelvor::testing::WorkerProcess;

namespace {

// Every address the worker could reach: a closed port on this machine unless the test gives its fake's.
// (Unset, they would be the built-in public addresses.)
const std::map<std::string, std::string> CLOSED = {
    {"ZELVOR_DDI_ADDRESS", "https://127.0.0.1:9/images"},
    {"ZELVOR_PERSONALIZED_DDI_ADDRESS", "https://127.0.0.1:9/personalized"},
    {"ZELVOR_TSS_ADDRESS", "https://127.0.0.1:9/TSS/controller?action=2"}};

// The order of writes matters: the closed addresses replace what the rig set, and the test's own
// settings come last. A test that passes just ZELVOR_DDI_ADDRESS therefore keeps the other two
// closed, and an unexpected request fails on this machine instead of going out to a public server.
std::unique_ptr<WorkerProcess> start(const FakeIosRig& rig, const std::string& udid,
                                     std::map<std::string, std::string> settings) {
  auto env = rig.child_environment();
  env["ZELVOR_TEST_IOS_KEEPALIVE"] = "60";
  env["ZELVOR_TEST_IOS_NETWORK_LIMIT"] = "3";
  for (const auto& [k, v] : CLOSED) env[k] = v;
  for (auto& [k, v] : settings) env[k] = v;
  return std::make_unique<WorkerProcess>(std::vector<std::string>{"ios", udid, "usb"}, env);
}

// Read in binary mode so that no line ending is changed on the way. If the file cannot be opened
// the result is empty, with no exception, and the failure shows up later in the test that serves
// it.
ios::io::Bytes manifest_fixture() {
  std::ifstream in(std::filesystem::path(ZELVOR_SOURCE_DIR) / "tests/ios_ddi/data/BuildManifest.plist",
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return ios::io::Bytes(s.begin(), s.end());
}

}  // namespace

// The counterpart of the cached-image runs: nothing is placed in the worker's home, so it has to
// fetch image and signature itself before it can mount and send positions.
TEST(IosMountRoad, Ios16DownloadsMountsAndDrivesAnUnmountedPhone) {
  FakeIosRig rig("worker_mount16");
  fakes::FakeFileServer http;
  // The worker is given the base address with "/ddi" and adds the version and file name itself, so
  // the path here must match the phone's iOS 16.7. A different version in the phone's spec would
  // need a different path.
  http.put("/ddi/16.7/DeveloperDiskImage.dmg", fakes::fake_developer_image(20000, 0x17));
  http.put("/ddi/16.7/DeveloperDiskImage.dmg.signature", fakes::fake_image_signature(0x18));
  auto phone = rig.add_phone(fakes::ios16_phone());
  // Makes sure the phone starts without an image; otherwise the mounted check further down would
  // prove nothing about the download.
  ASSERT_FALSE(phone->image_mounted());
  auto w = start(rig, phone->spec().udid, {{"ZELVOR_DDI_ADDRESS", http.base() + "/ddi"}});
  ASSERT_TRUE(w->wait_event("ready", 60s)) << ::testing::PrintToString(w->lines());
  EXPECT_TRUE(phone->image_mounted());
  // Building the image again with the same size and fill gives the same bytes, so this shows that
  // the download reached the phone unchanged.
  EXPECT_EQ(phone->uploaded_image(), fakes::fake_developer_image(20000, 0x17));
  // The whole list is compared: on this road the user sees one status, with no signing step.
  EXPECT_EQ(w->statuses(),
            (std::vector<std::string>{"Downloading the developer disk image for iOS 16.7..."}));
  // Kept in the worker's data folder.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(rig.dir()) /
                                      "home/.brimsel/DeveloperDiskImages/16.7/DeveloperDiskImage.dmg"));
  w->set(10.5, 20.25);
  auto got = phone->wait_locations(1, 60s);
  ASSERT_GE(got.size(), 1u);
  EXPECT_EQ(got[0], (LocationCommand{false, "10.5", "20.25"}));
  w->send_json({{"cmd", "stop"}});
  ASSERT_TRUE(w->wait_event("cleared", 60s)) << ::testing::PrintToString(w->lines());
  EXPECT_EQ(w->wait_exit(), 0);
}

// With no image cached and none to download, the run must end in an error that names the cause,
// and the phone must stay unmounted.
TEST(IosMountRoad, Ios16WithoutAnImageOrAddressSaysSo) {
  struct Case {
    std::string address, error;
  } cases[] = {{"", "DeveloperDiskImageNotFoundError: No developer disk image for iOS 16.7"},
               {"https://127.0.0.1:9/images",
                "DeveloperDiskImageError: Downloading https://127.0.0.1:9/images/16.7/"}};
  // A separate rig for each case keeps the home of the second free of anything the first one left.
  int i = 0;
  for (const auto& c : cases) {
    FakeIosRig rig("worker_mount16_none" + std::to_string(i++));
    auto phone = rig.add_phone(fakes::ios16_phone());
    auto w = start(rig, phone->spec().udid, {{"ZELVOR_DDI_ADDRESS", c.address}});
    ASSERT_TRUE(w->wait_event("error", 60s)) << ::testing::PrintToString(w->lines());
    // rfind with position 0 matches only at the start, so this is a prefix test. The download
    // error goes on after "images/16.7/" with details that are not fixed here.
    EXPECT_EQ(w->events().back().message.rfind(c.error, 0), 0u) << w->events().back().message;
    EXPECT_FALSE(phone->image_mounted());
  }
}

// Takes the iOS 17.4 road through its three steps, download, signing and mount, and compares what
// the phone received with what the two fake servers handed out. The tunnel that follows is not
// judged here.
TEST(IosMountRoad, Ios17_4DownloadsSignsAndMountsThePersonalisedImage) {
  FakeIosRig rig("worker_mount17");
  fakes::FakeFileServer http;
  // The image must stay the default one: other bytes would have another digest and no longer fit
  // the manifest served below.
  auto image = fakes::fake_developer_image();  // the fixture manifest's PersonalizedDMG digest is its SHA-384
  http.put("/p/Image.dmg", image);
  http.put("/p/BuildManifest.plist", manifest_fixture());
  http.put("/p/Image.dmg.trustcache", ios::io::Bytes(300, 0x7c));
  fakes::FakeTicketServer tss;
  // One ticket is used in both places, in the signing server's reply and in the phone's spec, so
  // the later signature check can tell that it was passed on unaltered.
  const ios::io::Bytes ticket(900, 0x53);
  tss.set_reply(fakes::ticket_reply(ticket));
  auto spec = fakes::ios17_4_phone();
  spec.signed_ticket = ticket;
  auto phone = rig.add_phone(spec);
  auto w =
      start(rig, spec.udid,
            {{"ZELVOR_PERSONALIZED_DDI_ADDRESS", http.base() + "/p"}, {"ZELVOR_TSS_ADDRESS", tss.address()}});
  // The mount comes first; what follows it is the tunnel road.
  ASSERT_TRUE(WorkerProcess::wait([&] { return phone->image_mounted() || w->ended(); }, 60s));
  // The wait above also returns when the worker's output ends, so its success does not yet mean
  // that the image is mounted.
  ASSERT_TRUE(phone->image_mounted()) << ::testing::PrintToString(w->lines());
  // The phone can report the mount before the reader thread has stored the matching status line.
  // Waiting for the third status closes that gap before the list is compared.
  ASSERT_TRUE(w->wait_event("status", 20s, 3)) << ::testing::PrintToString(w->lines());
  EXPECT_EQ(phone->mounted_image_type(), "Personalized");
  EXPECT_EQ(phone->uploaded_image(), image);
  EXPECT_EQ(phone->uploaded_signature(), ticket);
  EXPECT_EQ(phone->mounted_trust_cache(), ios::io::Bytes(300, 0x7c));
  // The ticket is asked for once, and the request must carry this phone's own chip id, since a
  // ticket is made for a single device.
  ASSERT_EQ(tss.requests().size(), 1u);
  auto sent = ios::plist::Plist::parse(tss.requests()[0].body);
  EXPECT_EQ(sent.get_integer("ApECID"), spec.unique_chip_id);
  auto st = w->statuses();
  // Later statuses from the tunnel road are cut off: 5 give the first 3. With only 2 the min keeps
  // the range inside the vector, and the comparison then fails in the normal way.
  std::vector<std::string> first(st.begin(), st.begin() + std::min<std::size_t>(3, st.size()));
  EXPECT_EQ(first, (std::vector<std::string>{"Downloading the developer disk image...",
                                             "Asking Apple to sign the developer disk image...",
                                             "Mounting the developer disk image..."}));
  // Whatever the tunnel road then does with this fake, the worker ends once its input ends.
  w->close_input();
  // Only the fact that the process ends is checked, not its exit code, because the outcome of the
  // tunnel is left open.
  EXPECT_TRUE(w->wait_exit(60s).has_value());
}

// The download succeeds and the signing server says no. Its MESSAGE text must reach the user, and
// the run must stop before anything is uploaded to the phone.
TEST(IosMountRoad, Ios17_4RefusedTicketReachesTheErrorEvent) {
  FakeIosRig rig("worker_mount17_refused");
  fakes::FakeFileServer http;
  http.put("/p/Image.dmg", fakes::fake_developer_image());
  http.put("/p/BuildManifest.plist", manifest_fixture());
  http.put("/p/Image.dmg.trustcache", ios::io::Bytes(300, 0x7c));
  fakes::FakeTicketServer tss;
  // The reply is a list of fields joined by "&". The error expected below repeats what follows
  // "MESSAGE=" but not the status number.
  tss.set_reply("STATUS=94&MESSAGE=This device isn't eligible for the requested build.");
  auto phone = rig.add_phone(fakes::ios17_4_phone());
  auto w =
      start(rig, phone->spec().udid,
            {{"ZELVOR_PERSONALIZED_DDI_ADDRESS", http.base() + "/p"}, {"ZELVOR_TSS_ADDRESS", tss.address()}});
  ASSERT_TRUE(w->wait_event("error", 60s)) << ::testing::PrintToString(w->lines());
  EXPECT_EQ(w->events().back(),
            (Event{"error",
                   "TSSError: Apple's signing server refused the developer disk image: This device isn't "
                   "eligible for the requested build."}));
  EXPECT_EQ(w->wait_exit(), 0);
  EXPECT_FALSE(phone->image_mounted());
  EXPECT_TRUE(phone->uploaded_image().empty());
}

// The complete iOS 17.4 session: download, mount with a ticket the phone already holds, then
// positions sent through the tunnel to a separate fake phone process.
TEST(IosMountRoad, Ios17_4FromUnmountedToPositionsThroughTheTunnel) {
  FakeIosRig rig("worker_mount17_tunnel");
  fakes::FakePhoneProcess net;
  fakes::FakeFileServer http;
  auto image = fakes::fake_developer_image();
  http.put("/p/Image.dmg", image);
  http.put("/p/BuildManifest.plist", manifest_fixture());
  http.put("/p/Image.dmg.trustcache", ios::io::Bytes(300, 0x7c));
  auto spec = fakes::ios17_4_phone();
  const ios::io::Bytes ticket(700, 0x31);
  // The ticket is stored under the SHA-384 of the image, so it is found only if the served image
  // has exactly these bytes. The signing address stays closed in this test, and a request for a
  // new ticket would fail.
  spec.cached_manifest = std::pair{ios::ddi::sha384(image), ticket};  // no signing server needed
  auto phone = rig.add_phone(spec);
  // The proxy service is added before the worker starts, so it is there when the worker looks for
  // the way into the tunnel. Each connection to it is handed to the fake network process.
  phone->add_tls_service(ios::CORE_DEVICE_PROXY,
                         [&net](ios::io::StreamPtr s) { fakes::serve_core_device_proxy(std::move(s), net); });
  auto w = start(rig, spec.udid, {{"ZELVOR_PERSONALIZED_DDI_ADDRESS", http.base() + "/p"}});
  ASSERT_TRUE(w->wait_event("ready", 60s)) << ::testing::PrintToString(w->lines());
  EXPECT_TRUE(phone->image_mounted());
  EXPECT_EQ(phone->mounted_image_type(), "Personalized");
  EXPECT_EQ(phone->uploaded_signature(), ticket);
  // The signing status is missing from this list, which shows that the stored ticket was used.
  EXPECT_EQ(w->statuses(), (std::vector<std::string>{"Downloading the developer disk image...",
                                                     "Mounting the developer disk image..."}));
  // This road's fake logs coordinates with six decimals, so 48.8584 is looked for as 48.858400.
  // The iOS 16 tests see the short form instead.
  w->set(48.8584, 2.2945);
  EXPECT_TRUE(fakes::wait_for_event(net.events_path(), "simulate 48.858400 2.294500", 30s));
  w->send_json({{"cmd", "stop"}});
  ASSERT_TRUE(w->wait_event("cleared", 60s)) << ::testing::PrintToString(w->lines());
  EXPECT_TRUE(w->wait_exit(30s).has_value());
}
