/*
 * Streams a developer image to the phone's image mounter and turns the mounter's replies into
 * errors. The transfer has a strict order: the request goes out through `call`, the raw image
 * bytes follow on `stream` only after the acknowledgement, and a second reply ends it. Judging the
 * answer to the later mount request is a separate step that touches no connection.
 */
#include "ios/ddi/receive_bytes.h"

#include <chrono>

#include "platform/error.h"

namespace zelvor::ios::ddi {

// `call` must use the same connection as `stream`, since the raw bytes go out right after its
// reply.
void send_image_bytes(io::Stream& stream, const std::function<plist::Plist(plist::Plist)>& call,
                      const std::string& image_type, const io::Bytes& image, const io::Bytes& signature) {
  auto req = plist::Plist::dict();
  req.set("Command", "ReceiveBytes").set("ImageType", image_type);
  req.set("ImageSize", plist::Plist::integer(image.size()))
      .set("ImageSignature", plist::Plist::data(signature));
  plist::Plist a = call(std::move(req));
  // A reply without a Status counts as a refusal too.
  if (a.get_string("Status") != "ReceiveBytesAck")
    throw Error(Kind::MountError, "The iPhone did not accept the developer image: " +
                                      a.get_string("Error").value_or("no acknowledgement"));
  // The image can be large: its own, longer time limit.
  stream.write_all(image, io::after(std::chrono::minutes(5)));
  plist::Plist done = plist::receive(stream, io::after(std::chrono::minutes(2)), 4u << 20);
  if (done.get_string("Status") != "Complete")
    throw Error(Kind::MountError, "The iPhone did not take the developer image: " +
                                      done.get_string("Error").value_or("no confirmation"));
}

void check_mount_reply(const plist::Plist& a) {
  if (a.get_string("Status") == "Complete") return;
  std::string detail = a.get_string("DetailedError").value_or("");
  std::string error = a.get_string("Error").value_or("");
  // The cause is told from the wording of DetailedError alone; Error only fills the message when
  // there is no detail.
  if (detail.find("already mounted") != std::string::npos)
    throw Error(Kind::AlreadyMountedError, "A developer disk image is already mounted.");
  if (detail.find("Developer mode is not enabled") != std::string::npos)
    throw Error(Kind::DeveloperModeIsNotEnabledError, "Developer Mode is off on the iPhone.");
  throw Error(Kind::MountError,
              "The iPhone could not mount the developer image: " + (detail.empty() ? error : detail));
}

}  // namespace zelvor::ios::ddi
