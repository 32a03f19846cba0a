#pragma once
// The personalised developer disk image of iOS 17 and later: one image bundle for every phone, and a
// ticket per phone (the phone's own cached one when it has it, else one from the signing server).
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "ios/ddi/ddi.h"
#include "ios/ddi/tss.h"

namespace zelvor::ios::ddi {

struct PersonalizedBundle {
  io::Bytes image, build_manifest, trust_cache;
};

// <cache_folder>/Personalized/{Image.dmg, BuildManifest.plist, Image.dmg.trustcache}, fetched from
// <personalized_address>/... when missing or damaged, checked, and then kept in the cache.
PersonalizedBundle personalized_bundle(const ImageSource& source);

// Sizes within bounds, a readable build manifest with build identities, and an image whose SHA-384 is the
// PersonalizedDMG digest of one of them. ValueError when not.
void check_personalized_bundle(const PersonalizedBundle& bundle);

io::Bytes sha384(const io::Bytes& data);

// Opens a fresh connection to the image mounter: a lockdown service, or (through the tunnel) the
// ".shim.remote" service after its check-in.
using OpenMounter = std::function<io::StreamPtr()>;

// The mounter's commands for personalised images (one service connection; the phone closes it when it has
// no cached manifest, so make a new one after that).
class PersonalizedMounter {
 public:
  static constexpr const char* IMAGE_TYPE = "Personalized";
  explicit PersonalizedMounter(lockdown::LockdownClient& lockdown);
  PersonalizedMounter(io::StreamPtr stream, std::chrono::milliseconds request_limit);
  ~PersonalizedMounter();

  io::Bytes query_nonce();
  plist::Plist query_personalization_identifiers();
  // The ticket the phone keeps for this image, or none.
  std::optional<io::Bytes> query_personalization_manifest(const io::Bytes& image_sha384);
  void upload(const io::Bytes& image, const io::Bytes& ticket);
  // AlreadyMountedError, DeveloperModeIsNotEnabledError, or MountError.
  void mount(const io::Bytes& ticket, const io::Bytes& trust_cache);
  void hangup();

 private:
  plist::Plist call(plist::Plist request);
  io::StreamPtr stream_;
  std::chrono::milliseconds limit_;
};

// The whole personalised mount over lockdown: Developer Mode, the bundle, the ticket, upload and mount.
void personalized_mount(lockdown::LockdownClient& lockdown, const ImageSource& source);

// The same for any way of reaching the mounter: `ecid` is the phone's UniqueChipID, `developer_mode` its
// DeveloperModeStatus (none: unknown, the phone then says so itself when mounting).
void personalized_mount(const OpenMounter& open, std::uint64_t ecid, std::optional<bool> developer_mode,
                        const ImageSource& source, std::chrono::milliseconds request_limit);

}  // namespace zelvor::ios::ddi
