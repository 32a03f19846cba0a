/*
 * Follows a personalized developer image from the cache or a download to a mount on a fake phone,
 * and checks the signing request and reply in between. The SHA-384 of the image links the steps:
 * it must equal the digest in the build manifest, and the phone looks up a cached ticket by it.
 * Without such a ticket, the phone's identifiers and nonce go into a request, and the ticket in
 * the server's reply is uploaded as the image's signature. `cached_bundle` starts with network
 * functions that throw, so a test has to replace those it expects to be used.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/fakes/lib/failure_kind.h"
#include "ios/ddi/personalized.h"
#include "ios/ddi/tss.h"
#include "tests/fakes/lib/files.h"
#include "tests/fakes/lib/ios_fake_http.h"
#include "tests/fakes/lib/ios_fake_rig.h"
#include "tests/fakes/lib/ios_fake_tss.h"

using namespace std::chrono_literals;
using namespace zelvor;
using namespace zelvor::ios;
using fakes::FakeIosRig;
using zelvor::testing::write_file;

namespace {

using fakes::kind_of;

// A missing file raises no error here: the result is empty, and the failure shows up later where
// the bytes are parsed or compared. Binary mode keeps the bytes exact for that comparison.
io::Bytes fixture(const std::string& name) {
  std::ifstream in(std::filesystem::path(ZELVOR_SOURCE_DIR) / "tests/ios_ddi/data" / name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return io::Bytes(s.begin(), s.end());
}

// The fixture manifest's PersonalizedDMG digest is the SHA-384 of this image.
io::Bytes bundle_image() { return fakes::fake_developer_image(); }
io::Bytes bundle_trust_cache() { return io::Bytes(300, 0x7c); }
// The two tickets differ in length and in content, so the uploaded signature tells whether the
// phone's cache or the signing server supplied it.
const io::Bytes CACHED_TICKET(700, 0x31);
const io::Bytes SIGNED_TICKET(900, 0x53);

// The board and chip appear twice, as fields and among the identifiers (12 is 0x0C). The build
// identity is selected by the fields, so a test can choose another one by changing `board_id`
// alone.
ddi::PersonalizationInfo phone_info() {
  ddi::PersonalizationInfo info;
  info.board_id = 0x0C;
  info.chip_id = 0x8110;
  info.ecid = 0x1A2D3E0C91802E;
  info.nonce = io::Bytes(32, 0x6e);
  info.identifiers.set("BoardId", 12).set("ChipID", 0x8110).set("SecurityDomain", 1);
  info.identifiers.set("Ap,ProductType", "iPhone14,2").set("Ap,OSLongVersion", "17.4.1.21E236");
  return info;
}

// A source whose bundle sits in the cache; downloads and signing fail the test unless replaced.
ddi::ImageSource cached_bundle(const FakeIosRig& rig, std::vector<std::string>* progress = nullptr) {
  ddi::ImageSource s;
  s.cache_folder = rig.dir() + "/images";
  write_file(s.cache_folder / "Personalized/Image.dmg", bundle_image());
  write_file(s.cache_folder / "Personalized/BuildManifest.plist", fixture("BuildManifest.plist"));
  write_file(s.cache_folder / "Personalized/Image.dmg.trustcache", bundle_trust_cache());
  // Throwing a RuntimeError makes an unexpected download visible: it is none of the kinds the
  // mount tests expect, and the message names the address.
  s.fetch = [](const std::string& url) -> io::Bytes {
    throw Error(Kind::RuntimeError, "no download expected: " + url);
  };
  s.post = [](const std::string& url, const std::string&) -> std::string {
    throw Error(Kind::RuntimeError, "no signing expected: " + url);
  };
  // The pointer is copied into the callback, so the caller's vector must outlive the returned
  // source.
  if (progress) s.progress = [progress](const std::string& line) { progress->push_back(line); };
  return s;
}

fakes::PhoneSpec ios17_4(bool cached_manifest) {
  auto s = fakes::ios17_4_phone();
  // The ticket is filed under the digest of the very image the bundle holds; under another digest
  // the phone would have no match and the signing path would be taken.
  if (cached_manifest) s.cached_manifest = std::pair{ddi::sha384(bundle_image()), CACHED_TICKET};
  s.signed_ticket = SIGNED_TICKET;
  return s;
}

// A plist as JSON that keeps the types apart (data, integer, boolean, string) and ignores key order.
nlohmann::json typed(plist::View v) {
  // Each scalar is wrapped in an object naming its type. Without the wrapper a Data value, which
  // JSON shows as base64 text, would equal a String with the same letters, and a wrongly typed
  // request field would go unnoticed.
  switch (v.type()) {
    case plist::Type::Dict: {
      nlohmann::json out = nlohmann::json::object();
      // nlohmann's default object keeps its keys sorted, which is why the order in the plist has
      // no influence on a comparison. Arrays below keep their order, so there it does count.
      for (const auto& [k, child] : v.items()) out[k] = typed(child);
      return out;
    }
    case plist::Type::Array: {
      nlohmann::json out = nlohmann::json::array();
      for (std::size_t i = 0; i < v.size(); ++i) out.push_back(typed(v.at(i)));
      return out;
    }
    case plist::Type::Data:
      // The double braces matter: nlohmann reads a list of pairs that start with a string as an
      // object, here one with a single entry.
      return {{"data", nlohmann::json(v.to_json())}};
    case plist::Type::Integer:
      // The optional is dereferenced without a test because the case label has already settled the
      // type.
      return {{"integer", *v.as_integer()}};
    case plist::Type::Boolean:
      return {{"boolean", *v.as_bool()}};
    case plist::Type::String:
      return {{"string", *v.as_string()}};
    default:
      return {{"other", nlohmann::json(v.to_json())}};
  }
}

}  // namespace

TEST(TssRequest, MatchesTheHandWrittenRequestFieldByField) {
  auto manifest = plist::Plist::parse(fixture("BuildManifest.plist"));
  // The UUID is passed in rather than generated, so the whole request is repeatable and can be
  // compared with a stored one.
  auto request = ddi::build_tss_request(manifest, phone_info(), "6E2C4F1A-0B3D-4C5E-9F70-8A1B2C3D4E5F");
  auto built = typed(request.view());
  auto expected = typed(plist::Plist::parse(fixture("expected-request.plist")).view());
  std::vector<std::string> built_keys, expected_keys;
  for (auto& [k, v] : built.items()) built_keys.push_back(k);
  for (auto& [k, v] : expected.items()) expected_keys.push_back(k);
  std::sort(built_keys.begin(), built_keys.end());
  std::sort(expected_keys.begin(), expected_keys.end());
  // Comparing the key lists first catches keys the request has too many, which the loop below
  // cannot see because it walks the expected keys only.
  EXPECT_EQ(built_keys, expected_keys);
  // A key missing from the request yields null instead of throwing. `typed` never returns null, so
  // the comparison fails and prints the key.
  for (auto& [k, v] : expected.items()) EXPECT_EQ(built.value(k, nlohmann::json()), v) << k;
}

TEST(TssRequest, IdentitySelectionAndRules) {
  auto manifest = plist::Plist::parse(fixture("BuildManifest.plist"));
  // The other identity of the same chip is chosen by its board.
  auto other = ddi::find_build_identity(manifest, 0x0E, 0x8110);
  EXPECT_EQ(other.view().get("Manifest").get("PersonalizedDMG").get("Digest").as_data(),
            plist::to_bytes("other-board"));
  // In turn the chip is wrong, the board is wrong, and both are zero. The first two would pass if
  // the selection compared just one of the numbers.
  for (auto [board, chip] : {std::pair<std::uint64_t, std::uint64_t>{0x0C, 0x8120}, {0x0D, 0x8110}, {0, 0}}) {
    auto info = phone_info();
    info.board_id = board;
    info.chip_id = chip;
    EXPECT_EQ(kind_of([&] { ddi::build_tss_request(manifest, info, "U"); }), "NoSuchBuildIdentityError")
        << board;
  }
  // A manifest without any list of identities gives the same error kind as one without a match, so
  // callers have one case to handle.
  EXPECT_EQ(kind_of([&] { ddi::find_build_identity(plist::Plist::dict(), 0x0C, 0x8110); }),
            "NoSuchBuildIdentityError");

  // The trust cache's rules go to every trusted entry (the image's own entry has none in Apple's manifest);
  // an identity without a trust cache keeps each entry's own rules.
  auto ours = ddi::build_tss_request(manifest, phone_info(), "U");
  EXPECT_TRUE(fakes::eligible(ours.to_xml()));
  auto info = phone_info();
  info.board_id = 0x0E;
  auto theirs = ddi::build_tss_request(manifest, info, "U");
  // The whole entry is compared, so a key left over from the manifest fails the test just as a
  // missing one does.
  EXPECT_EQ(typed(theirs.view().get("PersonalizedDMG")),
            nlohmann::json::parse(R"({"Digest": {"data": "b3RoZXItYm9hcmQ="}, "EPRO": {"boolean": true},
                                      "Name": {"string": "DeveloperDiskImage"}, "Trusted": {"boolean": true}})"));

  // Rules: every condition must hold; an action of 255 leaves the key alone; unknown conditions never hold.
  auto rules = plist::Plist::parse(std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><array>
<dict><key>Conditions</key><dict><key>ApRawProductionMode</key><true/><key>ApRawSecurityMode</key><false/></dict>
<key>Actions</key><dict><key>A</key><true/></dict></dict>
<dict><key>Conditions</key><dict><key>ApDemotionPolicyOverride</key><string>Demote</string></dict>
<key>Actions</key><dict><key>B</key><true/></dict></dict>
<dict><key>Conditions</key><dict><key>SomethingNew</key><true/></dict>
<key>Actions</key><dict><key>C</key><true/></dict></dict>
<dict><key>Conditions</key><dict><key>ApRequiresImage4</key><true/><key>ApRawSecurityMode</key><true/></dict>
<key>Actions</key><dict><key>D</key><false/><key>E</key><integer>255</integer><key>F</key><true/></dict></dict>
</array></plist>)"));
  auto entry = plist::Plist::dict();
  // D and E start as true so that both effects show: an overwritten D becomes false, and an E that
  // wrongly took its action would turn from a boolean into the integer 255.
  entry.set("D", true).set("E", true);
  // The last rule holds, so ApRawSecurityMode counts as true. The first rule wants it false and
  // therefore fails although its other condition may hold, and A is not set. B and C stay out
  // because their single conditions do not hold. From the last rule D turns false, E keeps true
  // because of the 255, and F is added.
  ddi::apply_restore_request_rules(entry, rules.view());
  EXPECT_EQ(
      typed(entry.view()),
      nlohmann::json::parse(R"({"D": {"boolean": false}, "E": {"boolean": true}, "F": {"boolean": true}})"));
}

TEST(TssRequest, ADamagedManifestIsRefusedBeforeAnythingIsCopied) {
  // A zero byte inside a text of the matching build identity: a copy of such a text keeps the full length
  // over a shorter text, and a request written from it would carry whatever memory follows.
  std::string text = plist::to_string(fixture("BuildManifest.plist"));
  const std::string path = "<string>Image.dmg.trustcache</string>";
  auto at = text.find(path);
  // Stops here if the fixture no longer contains this text; `replace` with `npos` would throw an
  // out-of-range exception that hides the reason.
  ASSERT_NE(at, std::string::npos);
  // The length is given because a string built from the bare literal would end at the zero byte.
  // It counts 17 characters before the zero, the zero itself, and 20 after it: 38.
  text.replace(at, path.size(), std::string("<string>Image.dmg\0.trustcache</string>", 38));
  // Parsing, building and writing all run inside the closure, so the test holds whichever of them
  // refuses, as long as no XML comes out.
  EXPECT_EQ(kind_of([&] { ddi::build_tss_request(plist::Plist::parse(text), phone_info(), "U").to_xml(); }),
            "ValueError");
}

TEST(TssResponse, TicketOrTssError) {
  auto ticket = ddi::parse_tss_response(fakes::ticket_reply(SIGNED_TICKET));
  EXPECT_EQ(ticket, SIGNED_TICKET);
  auto no_ticket = plist::Plist::dict();
  no_ticket.set("Other", true);
  // Each reply breaks at a later point than the one before: a status other than 0, no
  // REQUEST_STRING, one that is no plist, and a plist without a ticket. The last two are not in
  // the server's format at all.
  for (std::string bad :
       {std::string("STATUS=94&MESSAGE=This device isn't eligible for the requested build."),
        std::string("STATUS=0&MESSAGE=SUCCESS"),
        std::string("STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=not a plist"),
        "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=" + no_ticket.to_xml(), std::string(""),
        std::string("<html>gateway timeout</html>")}) {
    EXPECT_EQ(kind_of([&] { ddi::parse_tss_response(bad); }), "TSSError") << bad;
  }
  // The loop has already shown that this reply throws; here the message matters, because it must
  // pass on the server's own reason.
  try {
    ddi::parse_tss_response("STATUS=94&MESSAGE=This device isn't eligible for the requested build.");
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("isn't eligible"), std::string::npos) << e.what();
  }
}

TEST(PersonalizedMount, UsesThePhonesCachedManifestWithoutTheSigningServer) {
  FakeIosRig rig("ddi_p_cached");
  auto phone = rig.add_phone(ios17_4(true));
  auto lockdown = lockdown::create_using_usbmux(phone->spec().udid, "USB", rig.options());
  // The fetch and post of this source throw, so a mount that succeeds has used neither the network
  // nor the signing server.
  ddi::auto_mount(*lockdown, cached_bundle(rig));
  EXPECT_TRUE(phone->image_mounted());
  EXPECT_EQ(phone->mounted_image_type(), "Personalized");
  EXPECT_EQ(phone->uploaded_image(), bundle_image());
  EXPECT_EQ(phone->uploaded_signature(), CACHED_TICKET);
  EXPECT_EQ(phone->mounted_trust_cache(), bundle_trust_cache());
  // The order is part of the check: the phone is asked about a mounted image and its devices
  // before a manifest is queried, and the image bytes go over before the mount. No identifiers or
  // nonce are queried, since they serve only a signing request.
  EXPECT_EQ(phone->mounter_commands(),
            (std::vector<std::string>{"LookupImage", "CopyDevices", "Hangup", "QueryPersonalizationManifest",
                                      "ReceiveBytes", "MountImage", "Hangup"}));
  // The phone object keeps its mounted state between calls, so the second attempt must notice it
  // and stop.
  EXPECT_EQ(kind_of([&] { ddi::auto_mount(*lockdown, cached_bundle(rig)); }), "AlreadyMountedError");
}

TEST(PersonalizedMount, AsksTheSigningServerWhenThePhoneHasNoManifest) {
  FakeIosRig rig("ddi_p_signed");
  fakes::FakeTicketServer tss;
  tss.set_reply(fakes::ticket_reply(SIGNED_TICKET));
  auto phone = rig.add_phone(ios17_4(false));
  auto lockdown = lockdown::create_using_usbmux(phone->spec().udid, "USB", rig.options());
  std::vector<std::string> progress;
  auto source = cached_bundle(rig, &progress);
  source.signing_address = tss.address();
  // Only the post is replaced. The fetch still throws, so the bundle has to come from the cache.
  // Plain http passes because the ticket server runs on this machine.
  source.post = [](const std::string& url, const std::string& body) { return ddi::http_post(url, body); };
  ddi::auto_mount(*lockdown, source);
  EXPECT_TRUE(phone->image_mounted());
  EXPECT_EQ(phone->uploaded_signature(), SIGNED_TICKET);
  EXPECT_EQ(phone->mounted_trust_cache(), bundle_trust_cache());
  // Compared with the cached case, the identifiers and the nonce are queried after the manifest
  // lookup finds nothing, and before the upload, because the ticket must exist by then.
  EXPECT_EQ(phone->mounter_commands(),
            (std::vector<std::string>{"LookupImage", "CopyDevices", "Hangup", "QueryPersonalizationManifest",
                                      "QueryPersonalizationIdentifiers", "QueryNonce", "ReceiveBytes",
                                      "MountImage", "Hangup"}));
  auto requests = tss.requests();
  // The checks below index the first request, which would be undefined on an empty list; the exact
  // count also rules out a second post.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request_line, "POST /TSS/controller?action=2 HTTP/1.1");
  // The line breaks on both sides make this match a complete header line, not a part of a longer
  // name or value.
  EXPECT_NE(requests[0].headers.find("\r\nUser-Agent: InetURL/1.0\r\n"), std::string::npos)
      << requests[0].headers;
  EXPECT_NE(requests[0].headers.find("\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"), std::string::npos)
      << requests[0].headers;
  // What the phone said went into the request.
  auto sent = plist::Plist::parse(requests[0].body);
  EXPECT_EQ(sent.get_integer("ApECID"), phone->spec().unique_chip_id);
  EXPECT_EQ(sent.get_data("ApNonce"), phone->spec().personalization_nonce);
  EXPECT_EQ(sent.get_integer("ApBoardID"), 0x0Cu);
  EXPECT_EQ(sent.get_integer("ApChipID"), 0x8110u);
  EXPECT_EQ(sent.get_string("Ap,ProductType"), phone->spec().product_type);
  // The digest in the request is copied from the manifest, yet equals the hash of the image that
  // is uploaded; otherwise the ticket would cover another image.
  EXPECT_EQ(sent.view().get("PersonalizedDMG").get("Digest").as_data(), ddi::sha384(bundle_image()));
  // The UUID is not known in advance, so its form is checked: 32 hex digits and 4 hyphens make 36.
  // A missing key counts as length 0 and fails.
  EXPECT_EQ(sent.get_string("@UUID").value_or("").size(), 36u);
  // There is no line about downloading, because the bundle was already in the cache.
  EXPECT_EQ(progress, (std::vector<std::string>{"Asking Apple to sign the developer disk image...",
                                                "Mounting the developer disk image..."}));
}

TEST(PersonalizedMount, RefusalsUploadNothing) {
  struct Case {
    std::string name;
    fakes::PhoneSpec spec;
    std::string reply;  // from the signing server
    std::string outcome;
  };
  // These two phones have a cached ticket and could be mounted; the one flag changed on each is
  // therefore what causes the refusal. Their empty server reply would give a TSSError if it were
  // ever used.
  auto mounted = ios17_4(true);
  mounted.image_mounted = true;
  auto dev_off = ios17_4(true);
  dev_off.developer_mode = false;
  // The server would answer this phone with a good ticket, so the refusal has to come from the
  // manifest having no identity for board 0x22.
  auto other_board = ios17_4(false);
  other_board.board_id = 0x22;
  std::vector<Case> cases = {
      {"mounted", mounted, "", "AlreadyMountedError"},
      {"devmode", dev_off, "", "DeveloperModeIsNotEnabledError"},
      {"refused", ios17_4(false), "STATUS=94&MESSAGE=This device isn't eligible for the requested build.",
       "TSSError"},
      {"garbled", ios17_4(false), "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=<plist", "TSSError"},
      {"board", other_board, fakes::ticket_reply(SIGNED_TICKET), "NoSuchBuildIdentityError"},
  };
  for (const auto& c : cases) {
    // A fresh rig per case, with a folder named after it, keeps the phone state and cache of one
    // case from affecting the next.
    FakeIosRig rig("ddi_p_refused_" + c.name);
    fakes::FakeTicketServer tss;
    tss.set_reply(c.reply);
    auto phone = rig.add_phone(c.spec);
    auto lockdown = lockdown::create_using_usbmux(c.spec.udid, "USB", rig.options());
    auto source = cached_bundle(rig);
    source.signing_address = tss.address();
    source.post = [](const std::string& url, const std::string& body) { return ddi::http_post(url, body); };
    EXPECT_EQ(kind_of([&] { ddi::auto_mount(*lockdown, source); }), c.outcome) << c.name;
    EXPECT_TRUE(phone->uploaded_image().empty()) << c.name;
  }
}

TEST(PersonalizedMount, AZeroByteInThePhonesIdentifiersSendsNothingToTheSigningServer) {
  FakeIosRig rig("ddi_p_zero");
  fakes::FakeTicketServer tss;
  tss.set_reply(fakes::ticket_reply(SIGNED_TICKET));
  auto spec = ios17_4(false);
  // Built by joining pieces because a single literal with a zero byte would be cut there. Code
  // that treats the value as a C string would see just "D63AP" and miss the tail.
  spec.extra_personalization_identifiers["Ap,Target"] = std::string("D63AP") + fakes::ZERO_BYTE + "tail";
  auto phone = rig.add_phone(spec);
  auto lockdown = lockdown::create_using_usbmux(spec.udid, "USB", rig.options());
  auto source = cached_bundle(rig);
  source.signing_address = tss.address();
  source.post = [](const std::string& url, const std::string& body) { return ddi::http_post(url, body); };
  EXPECT_EQ(kind_of([&] { ddi::auto_mount(*lockdown, source); }), "ValueError");
  // The server holds a good reply, so a value that slipped through would lead to a mount; the
  // empty list shows the check comes before the post.
  EXPECT_TRUE(tss.requests().empty());
  EXPECT_TRUE(phone->uploaded_image().empty());
}

TEST(PersonalizedMount, SigningServerUnreachableOrUnsetIsATssError) {
  FakeIosRig rig("ddi_p_unreachable");
  auto phone = rig.add_phone(ios17_4(false));
  auto lockdown = lockdown::create_using_usbmux(phone->spec().udid, "USB", rig.options());
  auto source = cached_bundle(rig);
  source.post = [](const std::string& url, const std::string& body) { return ddi::http_post(url, body); };
  // An unset address must give the same error kind as a server that cannot be reached, so callers
  // treat both as a signing failure.
  source.signing_address = "";
  EXPECT_EQ(kind_of([&] { ddi::auto_mount(*lockdown, source); }), "TSSError");
  // A port nobody listens on (a listener opened and closed again).
  std::uint16_t port;
  {
    // The listener is closed at the end of this block, which leaves a port number that was free a
    // moment ago; connecting to it fails at once instead of waiting.
    auto l = fakes::Listener::tcp();
    port = l.port();
  }
  source.signing_address = "http://127.0.0.1:" + std::to_string(port) + "/TSS/controller?action=2";
  EXPECT_EQ(kind_of([&] { ddi::auto_mount(*lockdown, source); }), "TSSError");
  EXPECT_TRUE(phone->uploaded_image().empty());
}

TEST(PersonalizedBundle, DownloadedOnceCheckedAndKept) {
  FakeIosRig rig("ddi_p_download");
  fakes::FakeFileServer http;
  http.put("/p/Image.dmg", bundle_image());
  http.put("/p/BuildManifest.plist", fixture("BuildManifest.plist"));
  http.put("/p/Image.dmg.trustcache", bundle_trust_cache());
  auto source = ddi::ImageSource::defaults();
  source.cache_folder = rig.dir() + "/images";
  // The trailing slash is deliberate: other tests give the folder without one, and both forms must
  // lead to the same file addresses.
  source.personalized_address = http.base() + "/p/";
  std::vector<std::string> progress;
  source.progress = [&](const std::string& line) { progress.push_back(line); };
  auto bundle = ddi::personalized_bundle(source);
  EXPECT_EQ(bundle.image, bundle_image());
  EXPECT_EQ(bundle.trust_cache, bundle_trust_cache());
  EXPECT_EQ(bundle.build_manifest, fixture("BuildManifest.plist"));
  EXPECT_EQ(progress, (std::vector<std::string>{"Downloading the developer disk image..."}));
  EXPECT_TRUE(std::filesystem::exists(source.cache_folder / "Personalized/Image.dmg"));
  ddi::personalized_bundle(source);
  // Three requests are the three files of the first call, so a second call that asked again would
  // raise the count.
  EXPECT_EQ(http.requested().size(), 3u);  // the second time comes from the cache

  // The whole road from the download: the phone has its manifest cached.
  auto phone = rig.add_phone(ios17_4(true));
  auto lockdown = lockdown::create_using_usbmux(phone->spec().udid, "USB", rig.options());
  // The mount uses the same source, so it works from the files kept by the download above.
  ddi::auto_mount(*lockdown, source);
  EXPECT_EQ(phone->uploaded_image(), bundle_image());
}

TEST(PersonalizedBundle, MismatchedOrMissingBundlesAreRefused) {
  FakeIosRig rig("ddi_p_refused_bundle");
  fakes::FakeFileServer http;
  // An image that is not the one the manifest describes.
  http.put("/bad/Image.dmg", fakes::fake_developer_image(16384, 0x11));
  // This manifest is intact and describes the usual image, so the digest comparison is what has to
  // reject the folder.
  http.put("/bad/BuildManifest.plist", fixture("BuildManifest.plist"));
  http.put("/bad/Image.dmg.trustcache", bundle_trust_cache());
  // A manifest that is no plist.
  http.put("/junk/Image.dmg", bundle_image());
  http.put("/junk/BuildManifest.plist", plist::to_bytes("<html>not found</html>"));
  http.put("/junk/Image.dmg.trustcache", bundle_trust_cache());
  // An empty trust cache.
  http.put("/notc/Image.dmg", bundle_image());
  http.put("/notc/BuildManifest.plist", fixture("BuildManifest.plist"));
  http.put("/notc/Image.dmg.trustcache", io::Bytes{});
  auto source = ddi::ImageSource::defaults();
  // All the bad folders share one cache. A bundle wrongly kept from one of them could answer for
  // the next, so the cache is checked after each round.
  source.cache_folder = rig.dir() + "/images";
  for (std::string folder : {"/bad", "/junk", "/notc"}) {
    source.personalized_address = http.base() + folder;
    EXPECT_EQ(kind_of([&] { ddi::personalized_bundle(source); }), "DeveloperDiskImageError") << folder;
    EXPECT_FALSE(std::filesystem::exists(source.cache_folder / "Personalized/Image.dmg")) << folder;
  }
  source.personalized_address = http.base() + "/missing";  // 404
  EXPECT_EQ(kind_of([&] { ddi::personalized_bundle(source); }), "DeveloperDiskImageError");
  // No address is a different kind from a failed download: there was nowhere to look, as opposed
  // to a source that gave something unusable.
  source.personalized_address = "";
  EXPECT_EQ(kind_of([&] { ddi::personalized_bundle(source); }), "DeveloperDiskImageNotFoundError");
  // Plain http to another host is refused as a bad setting, with a kind of its own, while the
  // loopback addresses above are accepted.
  source.personalized_address = "http://example.com/ddi";
  EXPECT_EQ(kind_of([&] { ddi::personalized_bundle(source); }), "ValueError");

  // A damaged cache entry is fetched again.
  write_file(source.cache_folder / "Personalized/Image.dmg", fakes::fake_developer_image(16384, 0x11));
  // Manifest and trust cache are correct here, so the cached image can be recognized as damaged
  // only by hashing it against the manifest.
  write_file(source.cache_folder / "Personalized/BuildManifest.plist", fixture("BuildManifest.plist"));
  write_file(source.cache_folder / "Personalized/Image.dmg.trustcache", bundle_trust_cache());
  http.put("/good/Image.dmg", bundle_image());
  http.put("/good/BuildManifest.plist", fixture("BuildManifest.plist"));
  http.put("/good/Image.dmg.trustcache", bundle_trust_cache());
  source.personalized_address = http.base() + "/good";
  // The cached image has other content, so equality proves that the digest is checked on reading
  // from the cache too, not just after a download.
  EXPECT_EQ(ddi::personalized_bundle(source).image, bundle_image());
}
