/*
 * Gets a personalised developer image onto the phone. The bundle of image, manifest and trust
 * cache comes from the cache or a download and must pass check_personalized_bundle. The image's
 * SHA-384 digest then asks the phone for a ticket it already holds; failing that, the phone's
 * identifiers and nonce go into a signing request to the server. Upload and mount follow on
 * whichever connection was used last, with the same ticket. PersonalizedMounter wraps one
 * connection, which a missing manifest uses up, so the signing path opens a second one.
 */
#include "ios/ddi/personalized.h"

#include <openssl/evp.h>

#include <fstream>
#include <sstream>

#include "ios/ddi/cache_files.h"
#include "ios/ddi/receive_bytes.h"
#include "ios/io/uuid.h"
#include "platform/paths.h"

namespace zelvor::ios::ddi {

namespace {

const char* const FOLDER = "Personalized";
const char* const IMAGE = "Image.dmg";
const char* const MANIFEST = "BuildManifest.plist";
const char* const TRUST_CACHE = "Image.dmg.trustcache";

// Progress is optional, and calling an empty std::function would throw, hence the test.
void say(const ImageSource& source, const std::string& sentence) {
  if (source.progress) source.progress(sentence);
}

}  // namespace

io::Bytes sha384(const io::Bytes& data) {
  // The buffer has the full SHA-384 length of 48 bytes before the call, because EVP_Digest writes
  // into it without knowing its size.
  io::Bytes out(48);
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha384(), nullptr) != 1 || n != 48)
    throw runtime_error("Cannot hash the developer disk image.");
  return out;
}

// Ties the image to its manifest: the bundle passes when at least one build identity lists the
// image's own digest. The cheap size checks run first, so nothing oversized is parsed or hashed.
void check_personalized_bundle(const PersonalizedBundle& b) {
  if (b.image.size() < 4096 || b.image.size() > (1u << 30))
    throw value_error("The developer disk image has an impossible size.");
  if (b.trust_cache.empty() || b.trust_cache.size() > (16u << 20))
    throw value_error("The developer disk image's trust cache has an impossible size.");
  if (b.build_manifest.empty() || b.build_manifest.size() > (16u << 20))
    throw value_error("The developer disk image's build manifest has an impossible size.");
  plist::Plist manifest;
  try {
    manifest = plist::Plist::parse(b.build_manifest);
  } catch (const Error&) {
    throw value_error("The developer disk image's build manifest is not readable.");
  }
  plist::View ids = manifest.view().get("BuildIdentities");
  // An empty array is refused here with its own message, rather than as a digest mismatch below.
  if (ids.type() != plist::Type::Array || ids.size() == 0)
    throw value_error("The developer disk image's build manifest has no build identities.");
  // Hashed once, outside the loop, as the image may be up to 1 GiB.
  const io::Bytes digest = sha384(b.image);
  for (const plist::View& id : ids.elements())
    if (id.get("Manifest").get("PersonalizedDMG").get("Digest").as_data() == digest) return;
  throw value_error("The developer disk image does not match its build manifest.");
}

PersonalizedBundle personalized_bundle(const ImageSource& source) {
  auto folder = source.cache_folder / FOLDER;
  auto image = read_cache_file(folder / IMAGE);
  auto manifest = read_cache_file(folder / MANIFEST);
  auto trust_cache = read_cache_file(folder / TRUST_CACHE);
  // All three files must be there and pass together; otherwise the whole bundle is fetched again,
  // so files of two downloads are not mixed.
  if (image && manifest && trust_cache) {
    PersonalizedBundle cached{*image, *manifest, *trust_cache};
    try {
      check_personalized_bundle(cached);
      return cached;
    } catch (const Error&) {
      // A damaged cache entry: fetch it again below.
    }
  }
  std::string base = source.personalized_address;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty())
    throw Error(Kind::DeveloperDiskImageNotFoundError, "No developer disk image for iOS 17 and later in " +
                                                           platform::path_to_utf8(folder) +
                                                           " and no download address is set.");
  if (base.rfind("https://", 0) != 0 && !loopback_http(base))
    throw value_error("The developer disk image address must start with https://");
  if (!source.fetch) throw runtime_error("No way to download the developer disk image.");
  say(source, "Downloading the developer disk image...");
  PersonalizedBundle fresh;
  // The image comes last, so a missing manifest or trust cache ends the attempt before the largest
  // download starts.
  fresh.build_manifest = source.fetch(base + "/" + MANIFEST);
  fresh.trust_cache = source.fetch(base + "/" + TRUST_CACHE);
  fresh.image = source.fetch(base + "/" + IMAGE);
  try {
    check_personalized_bundle(fresh);
  } catch (const Error& e) {
    throw Error(Kind::DeveloperDiskImageError,
                std::string("The downloaded developer disk image is not usable: ") + e.what());
  }
  // If the program stops after the manifest is replaced but before the image is, the old image no
  // longer matches and the next run downloads again.
  write_cache_file(folder / MANIFEST, fresh.build_manifest);
  write_cache_file(folder / TRUST_CACHE, fresh.trust_cache);
  write_cache_file(folder / IMAGE, fresh.image);
  return fresh;
}

// Takes only the stream and the time limit from the lockdown client and keeps no reference to it.
PersonalizedMounter::PersonalizedMounter(lockdown::LockdownClient& lockdown)
    : stream_(lockdown.start_service(MobileImageMounter::SERVICE_NAME)),
      limit_(lockdown.options().request_timeout) {}

// Takes over a stream that is already open, so the mounter can work without a lockdown client.
PersonalizedMounter::PersonalizedMounter(io::StreamPtr stream, std::chrono::milliseconds request_limit)
    : stream_(std::move(stream)), limit_(request_limit) {}

PersonalizedMounter::~PersonalizedMounter() = default;

plist::Plist PersonalizedMounter::call(plist::Plist request) {
  // The stream is gone after hangup() or after a manifest query that found nothing. A new mounter
  // is needed then.
  if (!stream_) throw Error(Kind::ConnectionFailedError, "The image mounter connection is closed.");
  // Sending and receiving each get the full limit, so one call can take up to twice limit_.
  plist::send(*stream_, request, io::after(limit_));
  return plist::receive(*stream_, io::after(limit_), 4u << 20);
}

io::Bytes PersonalizedMounter::query_nonce() {
  auto req = plist::Plist::dict();
  req.set("Command", "QueryNonce").set("PersonalizedImageType", "DeveloperDiskImage");
  plist::Plist a = call(std::move(req));
  auto nonce = a.get_data("PersonalizationNonce");
  // An empty nonce is treated like a missing one. The message carries the phone's own error text,
  // or "none" when it gave none.
  if (!nonce || nonce->empty())
    throw Error(Kind::MountError,
                "The iPhone gave no personalisation nonce: " + a.get_string("Error").value_or("none"));
  return *nonce;
}

plist::Plist PersonalizedMounter::query_personalization_identifiers() {
  auto req = plist::Plist::dict();
  req.set("Command", "QueryPersonalizationIdentifiers");
  plist::Plist a = call(std::move(req));
  plist::View ids = a.view().get("PersonalizationIdentifiers");
  if (ids.type() != plist::Type::Dict)
    throw Error(Kind::MountError,
                "The iPhone gave no personalisation identifiers: " + a.get_string("Error").value_or("none"));
  // A view refers into the reply, which ends with this method, so the identifiers are copied out.
  return ids.copy();
}

// Asks for a ticket the phone already holds for this image digest. None means there is none and
// also that this connection is closed.
std::optional<io::Bytes> PersonalizedMounter::query_personalization_manifest(const io::Bytes& image_sha384) {
  auto req = plist::Plist::dict();
  req.set("Command", "QueryPersonalizationManifest")
      .set("PersonalizedImageType", "DeveloperDiskImage")
      .set("ImageType", "DeveloperDiskImage")
      .set("ImageSignature", plist::Plist::data(image_sha384));
  plist::Plist a;
  try {
    a = call(std::move(req));
  } catch (const Error& e) {
    // A timeout does not show that the manifest is missing, so it goes to the caller instead of
    // starting a new signing request.
    if (e.kind() == Kind::TimeoutError) throw;
    stream_.reset();  // the phone hangs up when it has no manifest
    return std::nullopt;
  }
  auto manifest = a.get_data("ImageSignature");
  if (!manifest || manifest->empty()) {
    // Closed here too, so that none leaves the mounter in the same state whether the phone hung up
    // or answered without a manifest.
    stream_.reset();
    return std::nullopt;
  }
  return manifest;
}

void PersonalizedMounter::upload(const io::Bytes& image, const io::Bytes& ticket) {
  // Tested here as well as in call(), because the stream is dereferenced before the first call()
  // can run.
  if (!stream_) throw Error(Kind::ConnectionFailedError, "The image mounter connection is closed.");
  send_image_bytes(
      *stream_, [this](plist::Plist r) { return call(std::move(r)); }, IMAGE_TYPE, image, ticket);
}

// The ticket must be the one given to upload(). Unlike the classic mount, the request also carries
// the trust cache.
void PersonalizedMounter::mount(const io::Bytes& ticket, const io::Bytes& trust_cache) {
  auto req = plist::Plist::dict();
  req.set("Command", "MountImage").set("ImageType", IMAGE_TYPE);
  req.set("ImageSignature", plist::Plist::data(ticket))
      .set("ImageTrustCache", plist::Plist::data(trust_cache));
  check_mount_reply(call(std::move(req)));
}

void PersonalizedMounter::hangup() {
  // Makes a second hangup, or one after a failed manifest query, do nothing.
  if (!stream_) return;
  auto req = plist::Plist::dict();
  req.set("Command", "Hangup");
  try {
    call(std::move(req));
  } catch (const Error&) {
  }
  stream_.reset();
}

void personalized_mount(const OpenMounter& open, std::uint64_t ecid, std::optional<bool> developer_mode,
                        const ImageSource& source, std::chrono::milliseconds request_limit) {
  // Comes before the bundle is fetched, so a phone with Developer Mode off causes no download. An
  // unknown status goes on.
  if (developer_mode == false)
    throw Error(Kind::DeveloperModeIsNotEnabledError, "Developer Mode is off on the iPhone.");
  PersonalizedBundle bundle = personalized_bundle(source);
  const io::Bytes digest = sha384(bundle.image);
  auto mounter = std::make_unique<PersonalizedMounter>(open(), request_limit);
  std::optional<io::Bytes> ticket = mounter->query_personalization_manifest(digest);
  if (!ticket) {
    // The query above closed its connection, so the identifiers and the nonce are asked for on a
    // new one.
    mounter = std::make_unique<PersonalizedMounter>(open(), request_limit);
    PersonalizationInfo info;
    info.identifiers = mounter->query_personalization_identifiers();
    // Reads from info.identifiers, which must be filled first. A key that is present with the
    // value 0 is accepted; only a missing one throws.
    auto number = [&](const char* key) -> std::uint64_t {
      auto v = info.identifiers.get_integer(key);
      if (!v)
        throw Error(Kind::MountError,
                    std::string("The iPhone's personalisation identifiers lack ") + key + ".");
      return *v;
    };
    info.board_id = number("BoardId");
    info.chip_id = number("ChipID");
    info.ecid = ecid;
    // The nonce comes from the same connection that later uploads and mounts, and the ticket is
    // requested for this nonce.
    info.nonce = mounter->query_nonce();
    plist::Plist request =
        build_tss_request(plist::Plist::parse(bundle.build_manifest), info, io::random_uuid());
    say(source, "Asking Apple to sign the developer disk image...");
    // The server's answer takes the place of the phone's stored manifest, so the steps below are
    // the same for both.
    ticket = request_ticket(source.signing_address, request, source.post);
  }
  say(source, "Mounting the developer disk image...");
  mounter->upload(bundle.image, *ticket);
  mounter->mount(*ticket, bundle.trust_cache);
  mounter->hangup();
}

void personalized_mount(lockdown::LockdownClient& lockdown, const ImageSource& source) {
  // The values already at hand are tried first; a separate request for the key follows only when
  // they lack it.
  auto ecid = lockdown.all_values().get_integer("UniqueChipID");
  if (!ecid) ecid = lockdown.get_value("", "UniqueChipID").view().as_integer();
  if (!ecid) throw Error(Kind::MountError, "The iPhone did not give its chip identifier.");
  // Passes a way to open the service instead of one stream, because the signing path needs a
  // second connection.
  personalized_mount([&] { return lockdown.start_service(MobileImageMounter::SERVICE_NAME); }, *ecid,
                     lockdown.developer_mode_status(), source, lockdown.options().request_timeout);
}

}  // namespace zelvor::ios::ddi
