/*
 * Talks to the phone's image mounter service and mounts the developer image that fits the iOS
 * version. auto_mount picks the path: from iOS 17 on it hands over to personalized_mount, below
 * that it takes a pair from classic_image, uploads it, mounts it and hangs up. classic_image
 * prefers the cache and downloads otherwise, and check_classic_image must pass on either route
 * before the pair is returned. A mounter's requests share one stream as strict request and reply
 * pairs, so none may follow hangup().
 */
#include "ios/ddi/ddi.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "ios/ddi/cache_files.h"
#include "ios/ddi/personalized.h"
#include "ios/ddi/receive_bytes.h"
#include "ios/ddi/tss.h"
#include "platform/http_client.h"
#include "platform/paths.h"

namespace zelvor::ios::ddi {

namespace {

const char* const DEVELOPER = "Developer";
const char* const PERSONALIZED = "Personalized";

}  // namespace

// Keeps a reference to the lockdown client for its deadlines, so the client must outlive the
// mounter.
MobileImageMounter::MobileImageMounter(lockdown::LockdownClient& lockdown)
    : lockdown_(lockdown), stream_(lockdown.start_service(SERVICE_NAME)) {}

MobileImageMounter::~MobileImageMounter() = default;

// Sends one request and waits for its one reply, which may be at most 4 MiB. It uses stream_
// without testing it, so it must not run after hangup().
plist::Plist MobileImageMounter::call(plist::Plist request) {
  plist::send(*stream_, request, lockdown_.deadline());
  return plist::receive(*stream_, lockdown_.deadline(), 4u << 20);
}

std::vector<io::Bytes> MobileImageMounter::lookup_image(const std::string& image_type) {
  auto req = plist::Plist::dict();
  req.set("Command", "LookupImage").set("ImageType", image_type);
  plist::Plist a = call(std::move(req));
  if (auto err = a.get_string("Error"))
    throw Error(Kind::MountError, "Looking up the developer image failed: " + *err);
  std::vector<io::Bytes> out;
  // Only an explicit false ends here. A reply without ImagePresent goes on to the signatures.
  if (a.get_bool("ImagePresent") == false) return out;
  plist::View sig = a.view().get("ImageSignature");
  // The signatures may come as an array or as a single data value; both end up in the same list.
  // Array elements that are not data are skipped.
  if (sig.type() == plist::Type::Array) {
    for (const plist::View& e : sig.elements())
      if (auto d = e.as_data()) out.push_back(*d);
  } else if (auto d = sig.as_data()) {
    out.push_back(*d);
  }
  return out;
}

std::optional<std::vector<std::string>> MobileImageMounter::mounted_image_types() {
  auto req = plist::Plist::dict();
  req.set("Command", "CopyDevices");
  plist::Plist a = call(std::move(req));
  plist::View list = a.view().get("EntryList");
  // A reply without the list gives none, which differs from an empty list: the phone answered, and
  // nothing is mounted.
  if (list.type() != plist::Type::Array) return std::nullopt;
  std::vector<std::string> types;
  // An entry without a type is kept as an empty string, so the result has one element for each
  // entry.
  for (const plist::View& e : list.elements())
    types.push_back(e.get("DiskImageType").as_string().value_or(""));
  return types;
}

bool MobileImageMounter::is_image_mounted(const std::string& image_type) {
  if (!lookup_image(image_type).empty()) return true;
  // No signature says nothing for sure: iOS 27 lists none for a mounted personalised image. The device
  // list does name it.
  auto types = mounted_image_types();
  // When the phone gives no device list either, the answer is false, and auto_mount goes on to try
  // the mount.
  return types && std::find(types->begin(), types->end(), image_type) != types->end();
}

void MobileImageMounter::upload_image(const std::string& image_type, const io::Bytes& image,
                                      const io::Bytes& signature) {
  // The transfer runs on this object's stream, and its plist messages go through call(), so they
  // keep the same deadlines and reply limit.
  send_image_bytes(
      *stream_, [this](plist::Plist r) { return call(std::move(r)); }, image_type, image, signature);
}

void MobileImageMounter::mount_image(const std::string& image_type, const io::Bytes& signature) {
  auto req = plist::Plist::dict();
  req.set("Command", "MountImage")
      .set("ImageType", image_type)
      .set("ImageSignature", plist::Plist::data(signature));
  check_mount_reply(call(std::move(req)));
}

std::optional<bool> MobileImageMounter::query_developer_mode_status() {
  auto req = plist::Plist::dict();
  req.set("Command", "QueryDeveloperModeStatus");
  // None when the reply has no such key, so callers can tell "off" from "not known".
  return call(std::move(req)).get_bool("DeveloperModeStatus");
}

// Tells the phone goodbye and drops the connection. An error in the exchange is ignored because
// the stream is given up either way.
void MobileImageMounter::hangup() {
  auto req = plist::Plist::dict();
  req.set("Command", "Hangup");
  try {
    call(std::move(req));
  } catch (const Error&) {
  }
  stream_.reset();
}

ImageSource ImageSource::defaults() {
  ImageSource s;
  s.cache_folder = platform::data_folder() / "DeveloperDiskImages";
  s.download_address = DEFAULT_DDI_ADDRESS;
  s.personalized_address = DEFAULT_PERSONALIZED_DDI_ADDRESS;
  s.signing_address = DEFAULT_SIGNING_ADDRESS;
  s.fetch = [](const std::string& url) { return http_fetch(url); };
  s.post = [](const std::string& url, const std::string& body) { return http_post(url, body); };
  return s;
}

void check_classic_image(const io::Bytes& image, const io::Bytes& signature) {
  // The size check must come first: the trailer offset is size - 512, which would wrap round for a
  // shorter image. At the minimum of 4096 bytes the trailer starts at offset 3584.
  if (image.size() < 4096 || image.size() > (1u << 30))
    throw value_error("The developer disk image has an impossible size.");
  // Apple's disk images (UDIF) end with a 512-byte "koly" trailer.
  if (std::memcmp(image.data() + image.size() - 512, "koly", 4) != 0)
    throw value_error("The developer disk image is not a disk image.");
  if (signature.size() != 128 && signature.size() != 256)
    throw value_error("The developer disk image signature has the wrong size.");
}

std::pair<io::Bytes, io::Bytes> classic_image(const ImageSource& source, int major, int minor) {
  // The cache folder and the download path both use major.minor alone, so 16.4 and 16.4.1 share
  // the entry "16.4".
  const std::string version = std::to_string(major) + "." + std::to_string(minor);
  auto folder = source.cache_folder / version;
  auto image_path = folder / "DeveloperDiskImage.dmg";
  auto signature_path = folder / "DeveloperDiskImage.dmg.signature";
  auto image = read_cache_file(image_path);
  auto signature = read_cache_file(signature_path);
  // Both files are needed for a cache hit. With just one of them, both are downloaded again.
  if (image && signature) {
    try {
      check_classic_image(*image, *signature);
      return {*image, *signature};
    } catch (const Error&) {
      // A damaged cache entry: fetch it again below.
    }
  }
  std::string base = source.download_address;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // An empty address, or one made of slashes alone, means that only the cache may supply images.
  if (base.empty())
    throw Error(Kind::DeveloperDiskImageNotFoundError, "No developer disk image for iOS " + version + " in " +
                                                           platform::path_to_utf8(source.cache_folder) +
                                                           " and no download address is set.");
  // Checked before the first fetch, since http_fetch itself takes http as well as https.
  if (base.rfind("https://", 0) != 0 && !loopback_http(base))
    throw value_error("The developer disk image address must start with https://");
  if (!source.fetch) throw runtime_error("No way to download the developer disk image.");
  if (source.progress) source.progress("Downloading the developer disk image for iOS " + version + "...");
  io::Bytes new_image = source.fetch(base + "/" + version + "/DeveloperDiskImage.dmg");
  io::Bytes new_signature = source.fetch(base + "/" + version + "/DeveloperDiskImage.dmg.signature");
  try {
    // Checked before anything is written, so an error page sent in place of an image never reaches
    // the cache. The error is raised again as DeveloperDiskImageError to tell a bad download from
    // a bad setting.
    check_classic_image(new_image, new_signature);
  } catch (const Error& e) {
    throw Error(Kind::DeveloperDiskImageError,
                "The downloaded developer disk image for iOS " + version + " is not usable: " + e.what());
  }
  write_cache_file(image_path, new_image);
  write_cache_file(signature_path, new_signature);
  return {new_image, new_signature};
}

void auto_mount(lockdown::LockdownClient& lockdown, const ImageSource& source) {
  auto [major, minor] = lockdown::parse_version(lockdown.product_version());
  MobileImageMounter mounter(lockdown);
  if (major >= 17) {
    // Asked before any download, so a phone that already has the image costs no more than the
    // lookup.
    if (mounter.is_image_mounted(PERSONALIZED))
      throw Error(Kind::AlreadyMountedError, "A developer disk image is already mounted.");
    // personalized_mount opens connections of its own, so this one is closed first.
    mounter.hangup();
    personalized_mount(lockdown, source);
    return;
  }
  if (mounter.is_image_mounted(DEVELOPER))
    throw Error(Kind::AlreadyMountedError, "A developer disk image is already mounted.");
  // Compared with false on purpose: a status the phone does not give lets the mount go ahead.
  // Below iOS 16 the status is not asked for.
  if (major >= 16 && lockdown.developer_mode_status() == false)
    throw Error(Kind::DeveloperModeIsNotEnabledError, "Developer Mode is off on the iPhone.");
  auto [image, signature] = classic_image(source, major, minor);
  // The upload must come before the mount, which sends only the signature and no image bytes. Both
  // get the same signature.
  mounter.upload_image(DEVELOPER, image, signature);
  mounter.mount_image(DEVELOPER, signature);
  mounter.hangup();
}

io::Bytes http_fetch(const std::string& url, std::size_t max_bytes, const std::string& ca_file,
                     std::chrono::seconds time_limit) {
  platform::HttpRequest r;
  r.url = url;
  r.protocols = "https,http";
  r.follow_redirects = true;
  r.max_redirects = 5;
  r.connect_limit = std::chrono::seconds(20);
  r.total_limit = time_limit;
  r.max_bytes = max_bytes + 1;  // one byte more than allowed tells an oversized file
  r.ca_file = ca_file;
  r.fail_on_error = true;
  platform::HttpAnswer a;
  try {
    a = platform::http_request(r);
  } catch (const Error& e) {
    throw Error(Kind::DeveloperDiskImageError, "Downloading " + url + " failed: " + e.what());
  }
  // With the default limit of 104857600 bytes, a body of exactly that size passes and one of
  // 104857601 is refused.
  if (a.cut || a.body.size() > max_bytes)
    throw Error(Kind::DeveloperDiskImageError, "Downloading " + url + " failed: the file is larger than " +
                                                   std::to_string(max_bytes) + " bytes.");
  return io::Bytes(a.body.begin(), a.body.end());
}

}  // namespace zelvor::ios::ddi
