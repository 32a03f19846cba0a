#pragma once
// The developer disk image: the image mounter service and the classic mount of iOS 16 and older.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ios/lockdown/lockdown.h"

namespace zelvor::ios::ddi {

// com.apple.mobile.mobile_image_mounter.
class MobileImageMounter {
 public:
  static constexpr const char* SERVICE_NAME = "com.apple.mobile.mobile_image_mounter";
  explicit MobileImageMounter(lockdown::LockdownClient& lockdown);
  ~MobileImageMounter();

  // Signatures of the mounted images of this type (empty: none listed, which is not proof of none).
  std::vector<io::Bytes> lookup_image(const std::string& image_type);
  // DiskImageType of each mounted image (CopyDevices); none when the phone does not know the command.
  std::optional<std::vector<std::string>> mounted_image_types();
  // LookupImage, then the device list when LookupImage lists nothing.
  bool is_image_mounted(const std::string& image_type);
  void upload_image(const std::string& image_type, const io::Bytes& image, const io::Bytes& signature);
  // AlreadyMountedError, DeveloperModeIsNotEnabledError, or MountError.
  void mount_image(const std::string& image_type, const io::Bytes& signature);
  std::optional<bool> query_developer_mode_status();
  void hangup();

 private:
  plist::Plist call(plist::Plist request);
  lockdown::LockdownClient& lockdown_;
  io::StreamPtr stream_;
};

// The addresses a new user starts with: the public copy of Apple's developer images that pymobiledevice3
// also uses, and Apple's signing server. All three are settings (the worker takes ZELVOR_DDI_ADDRESS,
// ZELVOR_PERSONALIZED_DDI_ADDRESS and ZELVOR_TSS_ADDRESS from its environment when they are set).
inline constexpr const char* DEFAULT_DDI_ADDRESS =
    "https://github.com/doronz88/DeveloperDiskImage/raw/main/DeveloperDiskImages";
inline constexpr const char* DEFAULT_PERSONALIZED_DDI_ADDRESS =
    "https://github.com/doronz88/DeveloperDiskImage/raw/main/PersonalizedImages/Xcode_iOS_DDI_Personalized";
inline constexpr const char* DEFAULT_SIGNING_ADDRESS = "https://gs.apple.com/TSS/controller?action=2";

// Where classic images come from: <cache_folder>/<major.minor>/DeveloperDiskImage.dmg(.signature), fetched
// from <download_address>/<major.minor>/... when missing. The addresses are settings; they must be https
// (plain http only to this machine), and downloads follow redirects only to https.
struct ImageSource {
  std::filesystem::path cache_folder;
  std::string download_address;
  // Downloads one file (injectable; the default uses libcurl with time limits and a size cap).
  std::function<io::Bytes(const std::string& url)> fetch;
  // iOS 17 and later: the folder holding Image.dmg, BuildManifest.plist and Image.dmg.trustcache, and the
  // signing server that personalises the image. Both are settings.
  std::string personalized_address;
  std::string signing_address;
  // Posts a ticket request (injectable; the default uses libcurl).
  std::function<std::string(const std::string& url, const std::string& body)> post;
  // Progress sentences for the user (downloads, signing); may be empty.
  std::function<void(const std::string&)> progress;

  // The data folder's cache, libcurl, and the default addresses.
  static ImageSource defaults();
};

// Checks a classic image pair before use: a UDIF disk image (its "koly" trailer) of sane size, and a
// signature of the size Apple's classic signatures have. ValueError when it is not.
void check_classic_image(const io::Bytes& image, const io::Bytes& signature);

// The image for this iOS version: from the cache, else downloaded, checked, and kept in the cache.
std::pair<io::Bytes, io::Bytes> classic_image(const ImageSource& source, int major, int minor);

// Mounts the developer image that fits the phone. Raises AlreadyMountedError when one is mounted already
// (callers treat that as success).
void auto_mount(lockdown::LockdownClient& lockdown, const ImageSource& source);

// The download of one file with libcurl (https, time limits, size cap). `ca_file`: trust only this CA
// bundle instead of the system's (tests).
io::Bytes http_fetch(const std::string& url, std::size_t max_bytes = 100u << 20,
                     const std::string& ca_file = "",
                     std::chrono::seconds time_limit = std::chrono::seconds(600));

}  // namespace zelvor::ios::ddi
