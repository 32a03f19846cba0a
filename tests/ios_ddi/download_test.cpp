/*
 * Fetches small bodies from servers on this machine to see which downloads `ddi::http_fetch`
 * accepts, then runs `classic_image` and `personalized_bundle` on top of it. Refusals are compared
 * by error kind through `kind_of`, so a failure of another kind does not pass for the expected
 * one. Test authorities are written out as PEM files because the fetch takes the trusted authority
 * as a path. An `ImageSource` holds its fetch and post as replaceable functions, which lets a test
 * record addresses without connecting, or add its own authority.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "ios/ddi/ddi.h"
#include "ios/ddi/personalized.h"
#include "ios/ddi/tss.h"
#include "tests/fakes/lib/failure_kind.h"
#include "tests/fakes/lib/ios_fake_ca.h"
#include "tests/fakes/lib/ios_fake_http.h"

using namespace std::chrono_literals;
using namespace zelvor;
using namespace zelvor::ios;

namespace {

using fakes::kind_of;

// The unnamed stream is destroyed at the end of its statement, so the file is flushed and closed
// before the path is handed to a fetch.
std::string write_pem(const std::string& dir, const std::string& name, const std::string& pem) {
  std::filesystem::create_directories(dir);
  auto path = std::filesystem::path(dir) / name;
  std::ofstream(path) << pem;
  return path.string();
}

}  // namespace

TEST(Download, HttpsIsCheckedAgainstTheTrustedAuthority) {
  auto dir = fakes::scratch_dir("ddi_https");
  auto ca = fakes::make_test_ca();
  // A well-formed authority that signed nothing here: the refusal below then comes from the failed
  // signature check and not from an unreadable PEM file.
  auto stranger = fakes::make_test_ca("Some Other CA");
  std::string trusted = write_pem(dir, "ca.pem", ca.ca_certificate_pem);
  std::string untrusted = write_pem(dir, "other.pem", stranger.ca_certificate_pem);
  fakes::FakeFileServer https(ca.server);
  io::Bytes body(50000, 0x61);
  https.put("/f", body);
  // `rfind` with position 0 can match only at the start, so 0 means the prefix is there. Without
  // TLS the certificate checks below would prove nothing, hence the ASSERT.
  ASSERT_EQ(https.base().rfind("https://127.0.0.1:", 0), 0u);
  EXPECT_EQ(ddi::http_fetch(https.base() + "/f", 1u << 20, trusted, 20s), body);
  // A server whose certificate no trusted authority signed is refused: another CA, or the system's.
  EXPECT_EQ(kind_of([&] { ddi::http_fetch(https.base() + "/f", 1u << 20, untrusted, 20s); }),
            "DeveloperDiskImageError");
  fakes::FakeFileServer self_signed(fakes::self_signed("127.0.0.1"));
  self_signed.put("/f", body);
  EXPECT_EQ(kind_of([&] { ddi::http_fetch(self_signed.base() + "/f", 1u << 20, trusted, 20s); }),
            "DeveloperDiskImageError");
}

TEST(Download, RedirectsAreFollowedOnlyToHttps) {
  // The public image addresses answer with redirects to another host; a redirect to plain http is refused.
  auto dir = fakes::scratch_dir("ddi_https_redirect");
  auto ca = fakes::make_test_ca();
  std::string trusted = write_pem(dir, "ca.pem", ca.ca_certificate_pem);
  fakes::FakeFileServer https(ca.server);
  fakes::FakeFileServer plain;
  io::Bytes body(5000, 0x64);
  https.put("/f", body);
  // The plain server offers the same body under the same path, so a client that followed the
  // downgrade would succeed and not stumble over a missing file.
  plain.put("/f", body);
  https.put_redirect("/to-https", https.base() + "/f");
  https.put_redirect("/to-http", plain.base() + "/f");
  EXPECT_EQ(ddi::http_fetch(https.base() + "/to-https", 1u << 20, trusted, 20s), body);
  EXPECT_EQ(kind_of([&] { ddi::http_fetch(https.base() + "/to-http", 1u << 20, trusted, 20s); }),
            "DeveloperDiskImageError");
  // The error kind alone would also fit a client that connected first and refused afterwards; the
  // empty request list rules that out.
  EXPECT_TRUE(plain.requested().empty());
}

TEST(Download, TheBuiltInAddressesNameThePublicImagesAndApplesSigningServer) {
  // Nothing leaves this machine: every download and post is caught and only its address is kept.
  auto source = ddi::ImageSource::defaults();
  // An empty cache folder forces both image calls to download; an image already kept in the
  // default folder could answer without any address being asked.
  source.cache_folder = fakes::scratch_dir("ddi_defaults");
  std::vector<std::string> asked;
  source.fetch = [&](const std::string& url) -> io::Bytes {
    // The address is stored before the throw, so each call leaves exactly the first address it
    // tried.
    asked.push_back(url);
    throw Error(Kind::RuntimeError, "caught");
  };
  source.post = [&](const std::string& url, const std::string&) -> std::string {
    asked.push_back(url);
    throw Error(Kind::RuntimeError, "caught");
  };
  EXPECT_EQ(kind_of([&] { ddi::classic_image(source, 16, 7); }), "RuntimeError");
  // The build manifest is the first file of the bundle to be fetched, and the throw ends the call
  // there, so its address is the single one recorded.
  EXPECT_EQ(kind_of([&] { ddi::personalized_bundle(source); }), "RuntimeError");
  // An error from `fetch` comes out unchanged above, while `request_ticket` turns whatever kind
  // `post` throws here into a TSSError.
  EXPECT_EQ(kind_of([&] { ddi::request_ticket(source.signing_address, plist::Plist::dict(), source.post); }),
            "TSSError");
  EXPECT_EQ(asked, (std::vector<std::string>{
                       "https://github.com/doronz88/DeveloperDiskImage/raw/main/DeveloperDiskImages/16.7/"
                       "DeveloperDiskImage.dmg",
                       "https://github.com/doronz88/DeveloperDiskImage/raw/main/PersonalizedImages/"
                       "Xcode_iOS_DDI_Personalized/BuildManifest.plist",
                       "https://gs.apple.com/TSS/controller?action=2"}));
  // The signing server is reached over https, or plain http on this machine only.
  EXPECT_EQ(kind_of([&] { ddi::http_post("http://example.com/TSS/controller?action=2", "<plist/>"); }),
            "TSSError");
}

TEST(Download, CutOversizedAndStalledDownloadsAreRefused) {
  fakes::FakeFileServer http;
  // 1000 bytes exist of a stated 5000, so the connection ends 4000 bytes early.
  http.put_cut("/cut", io::Bytes(1000, 0x62), 5000);
  http.put("/big", io::Bytes(3000, 0x63));
  EXPECT_EQ(kind_of([&] { ddi::http_fetch(http.base() + "/cut", 1u << 20, "", 20s); }),
            "DeveloperDiskImageError");
  EXPECT_EQ(kind_of([&] { ddi::http_fetch(http.base() + "/big", 2999, "", 20s); }),
            "DeveloperDiskImageError");
  // The limit is inclusive: the same 3000 bytes fail with a limit of 2999 and pass with 3000.
  EXPECT_EQ(ddi::http_fetch(http.base() + "/big", 3000, "", 20s).size(), 3000u);
  EXPECT_EQ(kind_of([&] { ddi::http_fetch(http.base() + "/nothing", 1u << 20, "", 20s); }),
            "DeveloperDiskImageError");
  // A server that takes the connection and never answers: the time limit ends the download.
  auto silent = fakes::Listener::tcp();
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(kind_of([&] {
              ddi::http_fetch("http://127.0.0.1:" + std::to_string(silent.port()) + "/x", 1u << 20, "", 2s);
            }),
            "DeveloperDiskImageError");
  // The bound is far above the 2 s limit so that a slow machine does not fail the test; it shows
  // that the wait ends, not how exactly.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

TEST(Download, ACutImageIsNeverOfferedOrKept) {
  auto dir = fakes::scratch_dir("ddi_https_cut");
  auto ca = fakes::make_test_ca();
  std::string trusted = write_pem(dir, "ca.pem", ca.ca_certificate_pem);
  fakes::FakeFileServer https(ca.server);
  auto image = fakes::fake_developer_image();
  https.put_cut("/16.7/DeveloperDiskImage.dmg", io::Bytes(image.begin(), image.begin() + 4000), image.size());
  https.put("/16.7/DeveloperDiskImage.dmg.signature", fakes::fake_image_signature());
  https.put("/p/Image.dmg", io::Bytes(image.begin(), image.begin() + 4096));  // short but not cut
  // These three personalized files arrive complete, so their refusal must come from checking the
  // content, whereas the classic image is refused for its transfer.
  https.put("/p/BuildManifest.plist", io::Bytes(10, 0x20));
  https.put("/p/Image.dmg.trustcache", io::Bytes(10, 0x21));
  ddi::ImageSource source;
  source.cache_folder = dir + "/images";
  source.download_address = https.base();
  source.personalized_address = https.base() + "/p";
  source.fetch = [&](const std::string& url) { return ddi::http_fetch(url, 1u << 20, trusted, 20s); };
  EXPECT_EQ(kind_of([&] { ddi::classic_image(source, 16, 7); }), "DeveloperDiskImageError");
  EXPECT_EQ(kind_of([&] { ddi::personalized_bundle(source); }), "DeveloperDiskImageError");
  // The signature was served whole, yet even the folder is missing: image and signature are kept
  // together or not at all.
  EXPECT_FALSE(std::filesystem::exists(source.cache_folder / "16.7"));
  EXPECT_FALSE(std::filesystem::exists(source.cache_folder / "Personalized"));

  // The whole image over HTTPS is taken and kept.
  https.put("/16.7/DeveloperDiskImage.dmg", image);
  // The same source is used again, so the earlier refusal must leave nothing behind that blocks a
  // retry.
  EXPECT_EQ(ddi::classic_image(source, 16, 7).first, image);
  EXPECT_TRUE(std::filesystem::exists(source.cache_folder / "16.7/DeveloperDiskImage.dmg"));
}
