/*
 * Obtains a power assertion in one exchange: check-in, a CommandCreateAssertion property list, one
 * reply. The constructor does all of it and the object then only holds the stream, because the
 * open connection is what keeps the assertion.
 */
#include "ios/rsd/power_assertion.h"

#include "ios/rsd/service_plist.h"
#include "platform/error.h"

namespace zelvor::ios {

PowerAssertion::PowerAssertion(std::unique_ptr<ByteStream> stream, const std::string& type,
                               const std::string& name, double timeout_seconds, const std::string& detail,
                               std::chrono::milliseconds limit)
    : stream_(std::move(stream)) {
  rsd_checkin(*stream_, "zelvor", limit);
  PlistHandle req(plist_new_dict());
  // plist_dict_set_item hands each new node to the dictionary, so releasing req frees them all.
  plist_dict_set_item(req.get(), "CommandKey", plist_new_string("CommandCreateAssertion"));
  plist_dict_set_item(req.get(), "AssertionTypeKey", plist_new_string(type.c_str()));
  plist_dict_set_item(req.get(), "AssertionNameKey", plist_new_string(name.c_str()));
  plist_dict_set_item(req.get(), "AssertionTimeoutKey", plist_new_real(timeout_seconds));
  if (!detail.empty()) plist_dict_set_item(req.get(), "AssertionDetailKey", plist_new_string(detail.c_str()));
  send_service_plist(*stream_, req.get(), limit);
  PlistHandle reply = receive_service_plist(*stream_, limit);
  // A reply without an Error string reads as empty and counts as success.
  std::string error = plist_string_at(reply.get(), "Error");
  if (!error.empty()) throw runtime_error("The phone refused the power assertion: " + error);
}

PowerAssertion::~PowerAssertion() = default;

}  // namespace zelvor::ios
