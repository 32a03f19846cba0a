/*
 * Exchanges length-prefixed property lists on a service stream. send_service_plist and
 * receive_service_plist each handle one message, and rsd_checkin uses them for the one request and
 * two replies that come before a service's own traffic.
 */
#include "ios/rsd/service_plist.h"

#include <cstdlib>

#include "ios/io/bytes.h"
#include "ios/io/trace.h"
#include "ios/plist/plist.h"
#include "platform/error.h"

namespace zelvor::ios {

void send_service_plist(ByteStream& stream, plist_t message, std::chrono::milliseconds limit) {
  if (io::tracing()) io::trace("plist", "->", plist::trace_text(plist::View(message)));
  char* xml = nullptr;
  std::uint32_t len = 0;
  plist_to_xml(message, &xml, &len);
  if (!xml) throw runtime_error("The message could not be written.");
  Bytes out;
  // The prefix counts the XML only, so a 300-byte document goes out as 304 bytes.
  io::put_be(out, len, 4);
  out.insert(out.end(), xml, xml + len);
  std::free(xml);
  stream.write_all(out, limit);
}

PlistHandle receive_service_plist(ByteStream& stream, std::chrono::milliseconds limit) {
  std::uint8_t head[4];
  stream.read_exact(head, 4, limit);
  auto len = static_cast<std::uint32_t>(io::get_be(head, 4));
  // Checked before the buffer is allocated, so a broken prefix cannot ask for gigabytes; exactly
  // 4194304 bytes still passes.
  if (len == 0 || len > (4u << 20)) throw value_error("The service sent a message of a wrong size.");
  Bytes body(len);
  stream.read_exact(body.data(), len, limit);
  plist::Plist p;
  try {
    p = plist::Plist::parse(body);
  } catch (const Error& e) {
    throw value_error(std::string("The service sent something that is not a property list: ") + e.what());
  }
  if (io::tracing()) io::trace("plist", "<-", plist::trace_text(p.view()));
  // release passes the node to the handle, which then frees it.
  return PlistHandle(p.release());
}

std::string plist_string_at(plist_t dict, const char* key) {
  // A missing key and a value that is not a string both give empty text, so callers cannot tell
  // them from an empty string.
  return plist::View(dict).get(key).as_string().value_or("");
}

void rsd_checkin(ByteStream& stream, const std::string& label, std::chrono::milliseconds limit) {
  PlistHandle req(plist_new_dict());
  plist_dict_set_item(req.get(), "Label", plist_new_string(label.c_str()));
  plist_dict_set_item(req.get(), "ProtocolVersion", plist_new_string("2"));
  plist_dict_set_item(req.get(), "Request", plist_new_string("RSDCheckin"));
  send_service_plist(stream, req.get(), limit);
  // The answers must come in this order: first the echo of the request, then StartService.
  for (const char* want : {"RSDCheckin", "StartService"}) {
    PlistHandle reply = receive_service_plist(stream, limit);
    std::string error = plist_string_at(reply.get(), "Error");
    // Tested before the Request name, so that a refusal reports the phone's reason and not a
    // mismatch.
    if (!error.empty()) throw runtime_error("The phone refused the service check-in: " + error);
    if (plist_string_at(reply.get(), "Request") != want)
      throw value_error(std::string("The service check-in expected ") + want + ".");
  }
}

}  // namespace zelvor::ios
