/*
 * Drives the mounting of developer disk images against fake phones and a fake file server, from
 * finding the image to the mounter commands the phone receives. A typical test sets up a rig, adds
 * a phone, connects lockdown to it and passes auto_mount an image source, or asks classic_image
 * for the files directly. The order of the checks matters: refusals must come before a download or
 * an upload, so tests count requests, read the command log or give sources that throw when used.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/fakes/lib/failure_kind.h"
#include "ios/ddi/ddi.h"
#include "ios/ddi/personalized.h"
#include "tests/fakes/lib/files.h"
#include "tests/fakes/lib/ios_fake_http.h"
#include "tests/fakes/lib/ios_fake_rig.h"

using namespace std::chrono_literals;
using namespace zelvor;
using namespace zelvor::ios;
using fakes::FakeIosRig;
using zelvor::testing::write_file;

namespace {
using fakes::kind_of;

// Fills the cache for one version and makes fetch throw, so an attempt to download ends as
// RuntimeError and cannot pass for the expected kind.
ddi::ImageSource cached_source(const FakeIosRig& rig, const std::string& version) {
  ddi::ImageSource s;
  s.cache_folder = rig.dir() + "/images";
  write_file(s.cache_folder / version / "DeveloperDiskImage.dmg", fakes::fake_developer_image());
  write_file(s.cache_folder / version / "DeveloperDiskImage.dmg.signature", fakes::fake_image_signature());
  s.fetch = [](const std::string& url) -> io::Bytes {
    throw Error(Kind::RuntimeError, "no download expected: " + url);
  };
  return s;
}
}  // namespace

TEST(AutoMount, MountsTheCachedClassicImage) {
  for (auto spec : {fakes::ios16_phone(), fakes::ios15_phone()}) {
    FakeIosRig rig("ddi_cached_" + spec.build_version);
    auto phone = rig.add_phone(spec);
    auto lockdown = lockdown::create_using_usbmux(spec.udid, "USB", rig.options());
    auto [major, minor] = lockdown::parse_version(spec.product_version);
    // The cache folder is named by major and minor alone, so a patch number in the product version
    // plays no part.
    ddi::auto_mount(*lockdown, cached_source(rig, std::to_string(major) + "." + std::to_string(minor)));
    EXPECT_TRUE(phone->image_mounted());
    EXPECT_EQ(phone->uploaded_image(), fakes::fake_developer_image());
    EXPECT_EQ(phone->uploaded_signature(), fakes::fake_image_signature());
    // The full exchange in order: two queries that find nothing mounted, then upload, mount and
    // hang-up.
    EXPECT_EQ(phone->mounter_commands(), (std::vector<std::string>{"LookupImage", "CopyDevices",
                                                                   "ReceiveBytes", "MountImage", "Hangup"}));
    // Once mounted, the simulate-location service exists, and a second mount says so.
    EXPECT_EQ(kind_of([&] { ddi::auto_mount(*lockdown, cached_source(rig, "16.7")); }),
              "AlreadyMountedError");
  }
}

TEST(AutoMount, AlreadyMountedOrDeveloperModeOffUploadsNothing) {
  struct Case {
    fakes::PhoneSpec spec;
    std::string outcome;
  } cases[] = {{[] {
                  // A lambda called on the spot, so that the preset can be changed inside the
                  // initialiser.
                  auto s = fakes::ios16_phone();
                  s.image_mounted = true;
                  return s;
                }(),
                "AlreadyMountedError"},
               {fakes::ios16_developer_mode_off_phone(), "DeveloperModeIsNotEnabledError"}};
  int i = 0;
  for (const auto& c : cases) {
    FakeIosRig rig("ddi_refused_" + std::to_string(i++));
    auto phone = rig.add_phone(c.spec);
    auto lockdown = lockdown::create_using_usbmux(c.spec.udid, "USB", rig.options());
    // A usable image is in the cache, so an empty upload comes from the refusal and not from a
    // missing file.
    EXPECT_EQ(kind_of([&] { ddi::auto_mount(*lockdown, cached_source(rig, "16.7")); }), c.outcome);
    EXPECT_TRUE(phone->uploaded_image().empty());
  }
}

TEST(AutoMount, DownloadsAMissingImageOnceAndKeepsIt) {
  FakeIosRig rig("ddi_download");
  fakes::FakeFileServer http;
  http.put("/ddi/16.7/DeveloperDiskImage.dmg", fakes::fake_developer_image(20000, 0x11));
  http.put("/ddi/16.7/DeveloperDiskImage.dmg.signature", fakes::fake_image_signature(0x22));
  auto source = ddi::ImageSource::defaults();
  // This address ends in a slash and the one in the next test does not; both must lead to the
  // right paths.
  source.download_address = http.base() + "/ddi/";
  source.cache_folder = rig.dir() + "/images";
  auto [image, signature] = ddi::classic_image(source, 16, 7);
  EXPECT_EQ(image, fakes::fake_developer_image(20000, 0x11));
  EXPECT_EQ(signature, fakes::fake_image_signature(0x22));
  EXPECT_TRUE(std::filesystem::exists(source.cache_folder / "16.7" / "DeveloperDiskImage.dmg"));
  ddi::classic_image(source, 16, 7);
  EXPECT_EQ(http.requested().size(), 2u);  // the second time comes from the cache

  auto phone = rig.add_phone(fakes::ios16_phone());
  auto lockdown = lockdown::create_using_usbmux(phone->spec().udid, "USB", rig.options());
  ddi::auto_mount(*lockdown, source);
  EXPECT_EQ(phone->uploaded_image(), fakes::fake_developer_image(20000, 0x11));
}

TEST(AutoMount, ImagesAreCheckedBeforeUse) {
  FakeIosRig rig("ddi_checked");
  fakes::FakeFileServer http;
  // Plain 0x11 bytes in a plausible size: the check has to look at the content.
  io::Bytes not_an_image(20000, 0x11);
  http.put("/16.7/DeveloperDiskImage.dmg", not_an_image);
  http.put("/16.7/DeveloperDiskImage.dmg.signature", fakes::fake_image_signature());
  http.put("/15.7/DeveloperDiskImage.dmg", fakes::fake_developer_image());
  http.put("/15.7/DeveloperDiskImage.dmg.signature", io::Bytes(5, 1));
  auto source = ddi::ImageSource::defaults();
  source.download_address = http.base();
  source.cache_folder = rig.dir() + "/images";
  // Three ways to fail with one kind: a wrong image, a signature of 5 bytes and a file the server
  // does not have.
  EXPECT_EQ(kind_of([&] { ddi::classic_image(source, 16, 7); }), "DeveloperDiskImageError");
  EXPECT_EQ(kind_of([&] { ddi::classic_image(source, 15, 7); }), "DeveloperDiskImageError");
  EXPECT_EQ(kind_of([&] { ddi::classic_image(source, 14, 8); }), "DeveloperDiskImageError");  // 404
  EXPECT_FALSE(std::filesystem::exists(source.cache_folder / "16.7" / "DeveloperDiskImage.dmg"));
  // For 15.7 the image itself was good; it must not be kept either, since its signature was
  // refused.
  EXPECT_FALSE(std::filesystem::exists(source.cache_folder / "15.7" / "DeveloperDiskImage.dmg"));

  // A damaged cache entry is fetched again.
  write_file(source.cache_folder / "13.7" / "DeveloperDiskImage.dmg", not_an_image);
  write_file(source.cache_folder / "13.7" / "DeveloperDiskImage.dmg.signature",
             fakes::fake_image_signature());
  http.put("/13.7/DeveloperDiskImage.dmg", fakes::fake_developer_image());
  http.put("/13.7/DeveloperDiskImage.dmg.signature", fakes::fake_image_signature());
  // The wrong image was in the cache for 13.7, so getting the good bytes proves that cached files
  // are checked too.
  EXPECT_EQ(ddi::classic_image(source, 13, 7).first, fakes::fake_developer_image());
}

TEST(AutoMount, DownloadAddressMustBeSafeAndSet) {
  FakeIosRig rig("ddi_address");
  // Counts calls to fetch: it must stay 0, as the address is checked before anything is requested.
  int fetched = 0;
  ddi::ImageSource source;
  source.cache_folder = rig.dir() + "/images";
  source.fetch = [&](const std::string&) {
    ++fetched;
    return io::Bytes{};
  };
  // An address that was never set has a kind of its own, apart from one that is set but refused.
  EXPECT_EQ(kind_of([&] { ddi::classic_image(source, 16, 7); }), "DeveloperDiskImageNotFoundError");
  // Refused for different reasons: plain http to a host that is not this machine, two schemes that
  // are neither http nor https, and an address without a scheme.
  for (std::string bad : {"http://example.com/images", "ftp://127.0.0.1/x", "file:///etc", "127.0.0.1/x"}) {
    source.download_address = bad;
    EXPECT_EQ(kind_of([&] { ddi::classic_image(source, 16, 7); }), "ValueError") << bad;
  }
  EXPECT_EQ(fetched, 0);
}

TEST(AutoMount, Ios17AcceptsAMountedImageAndSaysWhenItHasNoImage) {
  FakeIosRig rig("ddi_ios17");
  auto spec = fakes::ios17_2_phone();
  spec.image_mounted = true;
  auto mounted = rig.add_phone(spec);
  auto l1 = lockdown::create_using_usbmux(spec.udid, "USB", rig.options());
  EXPECT_EQ(kind_of([&] { ddi::auto_mount(*l1, cached_source(rig, "17.2")); }), "AlreadyMountedError");

  auto spec2 = fakes::ios17_2_phone();
  // The rig holds both phones, so the second needs its own udid for lockdown to find the right
  // one.
  spec2.udid = "00008120-0000000000000017";
  auto bare = rig.add_phone(spec2);
  auto l2 = lockdown::create_using_usbmux(spec2.udid, "USB", rig.options());
  // A classic image for 17.2 lies in the cache, but it does not count for this phone and must not
  // be uploaded.
  EXPECT_EQ(kind_of([&] { ddi::auto_mount(*l2, cached_source(rig, "17.2")); }),
            "DeveloperDiskImageNotFoundError");
  EXPECT_TRUE(bare->uploaded_image().empty());
}

TEST(AutoMount, Ios27MountedImageIsSeenThroughTheDeviceListWithoutDownloadOrTicket) {
  // iOS 27 answers LookupImage with no signature for its mounted personalised image; the device list
  // still names it. Nothing may be downloaded or signed: there is no cache, no address and no server here.
  FakeIosRig rig("ddi_ios27");
  auto spec = fakes::ios17_4_phone();
  spec.product_version = "27.0";
  spec.build_version = "24A100";
  spec.image_mounted = true;
  auto phone = rig.add_phone(spec);
  auto lockdown = lockdown::create_using_usbmux(spec.udid, "USB", rig.options());
  ddi::ImageSource source;
  source.cache_folder = rig.dir() + "/images";
  // Both hooks throw RuntimeError, so touching either would replace the expected
  // AlreadyMountedError.
  source.fetch = [](const std::string& url) -> io::Bytes {
    throw Error(Kind::RuntimeError, "no download expected: " + url);
  };
  source.post = [](const std::string& url, const std::string&) -> std::string {
    throw Error(Kind::RuntimeError, "no signing expected: " + url);
  };
  EXPECT_EQ(kind_of([&] { ddi::auto_mount(*lockdown, source); }), "AlreadyMountedError");
  EXPECT_TRUE(phone->uploaded_image().empty());
  // The log ends after the two queries, so the decision was made before an upload or a mount.
  EXPECT_EQ(phone->mounter_commands(), (std::vector<std::string>{"LookupImage", "CopyDevices"}));

  // The device list's type must match: a classic image does not count for a personalised mount.
  ddi::MobileImageMounter m(*lockdown);
  EXPECT_TRUE(m.is_image_mounted("Personalized"));
  EXPECT_FALSE(m.is_image_mounted("Developer"));
}

TEST(ImageMounter, MountErrorsAreMappedToTheirKinds) {
  FakeIosRig rig("ddi_mapping");
  auto phone = rig.add_phone(fakes::ios16_phone());
  auto lockdown = lockdown::create_using_usbmux(phone->spec().udid, "USB", rig.options());
  ddi::MobileImageMounter m(*lockdown);
  EXPECT_FALSE(m.is_image_mounted("Developer"));
  EXPECT_EQ(m.query_developer_mode_status(), true);
  // The same call gives three results by state: MountError before an upload, success after it and
  // AlreadyMountedError once mounted. The order of these steps is therefore part of the check.
  EXPECT_EQ(kind_of([&] { m.mount_image("Developer", fakes::fake_image_signature()); }), "MountError");
  m.upload_image("Developer", fakes::fake_developer_image(), fakes::fake_image_signature());
  m.mount_image("Developer", fakes::fake_image_signature());
  EXPECT_TRUE(m.is_image_mounted("Developer"));
  EXPECT_EQ(kind_of([&] { m.mount_image("Developer", fakes::fake_image_signature()); }),
            "AlreadyMountedError");
}
