#pragma once
// The image mounter's ReceiveBytes exchange and MountImage reply, alike for classic and personalised images.
#include <functional>
#include <string>

#include "ios/io/io.h"
#include "ios/plist/plist.h"

namespace zelvor::ios::ddi {

// Announces the image with its signature (or ticket) through `call`, then streams the image on `stream`
// and waits for the phone's confirmation. Fails with MountError when the phone refuses either step.
void send_image_bytes(io::Stream& stream, const std::function<plist::Plist(plist::Plist)>& call,
                      const std::string& image_type, const io::Bytes& image, const io::Bytes& signature);

// Returns on a MountImage reply of "Complete"; otherwise AlreadyMountedError,
// DeveloperModeIsNotEnabledError or MountError.
void check_mount_reply(const plist::Plist& reply);

}  // namespace zelvor::ios::ddi
