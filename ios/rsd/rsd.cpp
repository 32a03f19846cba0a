/*
 * Runs the discovery exchange on one stream and turns the answer into a map from service name to
 * port. rsd_handshake writes the fixed opening, then loops: received bytes go to one H2Reader,
 * DATA payloads go to the XpcReader of their stream, and the first non-empty dictionary goes to
 * rsd_parse_peer_info. The acknowledgement and the host's own Handshake are sent from inside that
 * loop, when the phone's SETTINGS arrive.
 */
#include "ios/rsd/rsd.h"

#include "ios/rsd/host_identity.h"
#include "ios/rsd/http2.h"
#include "platform/error.h"

namespace zelvor::ios {

using Clock = std::chrono::steady_clock;

std::uint16_t RsdInfo::port_of(const std::string& name) const {
  auto it = services.find(name);
  if (it == services.end())
    throw Error(Kind::RuntimeError, "The phone does not offer the service " + name + ".");
  return it->second.port;
}

RsdInfo rsd_parse_peer_info(const XpcValue& message) {
  if (!message.is<XpcDict>()) throw value_error("The phone's service list is not a dictionary.");
  RsdInfo info;
  if (const XpcValue* p = message.find("Properties")) info.properties = *p;
  if (const XpcValue* v = message.find("MessagingProtocolVersion"))
    info.protocol_version = v->as_uint().value_or(0);
  const XpcValue* services = message.find("Services");
  if (!services || !services->is<XpcDict>()) throw value_error("The phone's answer has no service list.");
  for (const auto& [name, entry] : *services->get_if<XpcDict>()) {
    const XpcValue* port = entry.find("Port");
    auto number = port ? port->as_uint() : std::nullopt;
    // Checked before the narrowing cast below: 65536 would otherwise become port 0.
    if (!number || *number == 0 || *number > 65535)
      continue;  // a service without a usable port is not offered
    info.services[name] = RsdService{static_cast<std::uint16_t>(*number), entry.string_at("Entitlement")};
  }
  return info;
}

RsdInfo rsd_handshake(ByteStream& stream, std::chrono::milliseconds limit) {
  // One deadline covers the whole handshake, so many small reads cannot stretch it; each call gets
  // what is left.
  auto deadline = Clock::now() + limit;
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The cast drops fractions, so less than one millisecond left already counts as timed out.
    if (ms.count() <= 0) throw timeout_error();
    return ms;
  };
  stream.write_all(rsd_opening_bytes(), left());
  H2Reader frames;
  // A message may span several DATA frames and streams may interleave, so each stream collects its
  // bytes separately.
  std::map<std::uint32_t, XpcReader> streams;
  bool introduced = false;
  std::uint8_t buf[16384];
  for (;;) {
    std::size_t n = stream.read_some(buf, sizeof buf, left());
    if (n == 0)
      throw Error(Kind::ConnectionFailedError, "The phone closed the service discovery connection.");
    frames.feed(buf, n);
    while (auto f = frames.next()) {
      switch (f->type) {
        case H2Type::SETTINGS:
          // This only confirms our own SETTINGS; HTTP/2 does not acknowledge an acknowledgement.
          if (f->flags & H2_FLAG_ACK) break;
          stream.write_all(h2_settings({}, true), left());
          // Then our own Handshake, before the phone's answer is read: without it the phone treats us as
          // a legacy peer. Message 1 on the root stream, no reply wanted.
          if (!introduced) {
            stream.write_all(h2_data(RSD_ROOT_STREAM, xpc_build_request(host_handshake_message(), 1, false)),
                             left());
            introduced = true;
          }
          break;
        case H2Type::GOAWAY:
          throw Error(Kind::ConnectionFailedError, "The phone refused the service discovery handshake.");
        case H2Type::RST_STREAM:
          if (f->stream == RSD_ROOT_STREAM || f->stream == RSD_REPLY_STREAM)
            throw Error(Kind::ConnectionFailedError, "The phone reset the service discovery handshake.");
          break;
        case H2Type::DATA: {
          XpcReader& r = streams[f->stream];
          r.feed(f->payload.data(), f->payload.size());
          while (auto m = r.next()) {
            // Messages without a payload or with an empty dictionary carry no service list, so the
            // wait goes on.
            if (!m->payload) continue;
            const XpcDict* d = m->payload->get_if<XpcDict>();
            if (!d || d->empty()) continue;
            return rsd_parse_peer_info(*m->payload);
          }
          break;
        }
        default:
          break;  // WINDOW_UPDATE, HEADERS, PING: nothing to do for one small answer
      }
    }
  }
}

}  // namespace zelvor::ios
