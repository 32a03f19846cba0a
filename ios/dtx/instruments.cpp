/*
 * Makes remote calls to the phone's instruments service over a byte stream, and through them sets
 * or stops a simulated location. The constructor must finish the exchange of capabilities first;
 * then make_channel opens a numbered channel by a call on channel 0, and LocationSimulation sends
 * its selectors on that channel. A call holds the mutex from sending until its answer arrives, so
 * calls take turns on the shared stream and reader.
 */
#include "ios/dtx/instruments.h"

#include "ios/dtx/archiver.h"
#include "platform/error.h"

namespace zelvor::ios {
namespace {

XpcDict capabilities() {
  return {{"com.apple.private.DTXBlockCompression", std::int64_t{0}},
          {"com.apple.private.DTXConnection", std::int64_t{1}}};
}

// Prefers plain text, then the localized description, then the error domain. A payload that cannot
// be read gives the fixed text, so a decoding error does not hide the failed call.
std::string describe_error(const DtxMessage& m) {
  try {
    XpcValue v = m.payload_object();
    if (const std::string* s = v.get_if<std::string>()) return *s;
    if (const XpcValue* info = v.find("NSUserInfo"))
      if (auto d = info->string_at("NSLocalizedDescription"); !d.empty()) return d;
    std::string domain = v.string_at("NSDomain");
    if (!domain.empty()) return domain;
  } catch (const std::exception&) {
  }
  return "the phone reported an error";
}

}  // namespace

DvtProvider::DvtProvider(std::unique_ptr<ByteStream> stream, std::chrono::milliseconds limit)
    : stream_(std::move(stream)), limit_(limit) {
  // Sent without asking for a reply: the phone's greeting is a message of its own, known by its
  // selector. Others that arrive before it are dropped.
  DtxMessage hello;
  hello.identifier = next_identifier_++;
  hello.channel = 0;
  hello.type = DtxType::DISPATCH;
  hello.aux = {DtxAux::object(capabilities())};
  hello.payload = ns_archive("_notifyOfPublishedCapabilities:");
  stream_->write_all(dtx_encode(hello), limit_);
  // The phone answers with its own capabilities before it takes calls.
  for (;;) {
    DtxMessage m = read_message();
    if (m.channel == 0 && m.conversation_index == 0 && !m.payload.empty()) {
      XpcValue sel = m.payload_object();
      if (const std::string* s = sel.get_if<std::string>(); s && *s == "_notifyOfPublishedCapabilities:")
        return;
    }
  }
}

DvtProvider::~DvtProvider() = default;

DtxMessage DvtProvider::read_message() {
  std::uint8_t buf[16384];
  for (;;) {
    // Asked before reading, because one read can bring several messages. The limit goes to each
    // read, not to the message as a whole.
    if (auto m = reader_.next()) return std::move(*m);
    std::size_t n = stream_->read_some(buf, sizeof buf, limit_);
    if (n == 0) throw Error(Kind::ConnectionFailedError, "The phone closed the instruments connection.");
    reader_.feed(buf, n);
  }
}

DtxMessage DvtProvider::call(std::int32_t channel, const std::string& selector, std::vector<DtxAux> aux,
                             bool expects_reply) {
  std::lock_guard lock(mutex_);
  DtxMessage m;
  m.identifier = next_identifier_++;
  m.channel = channel;
  m.expects_reply = expects_reply;
  m.type = DtxType::DISPATCH;
  m.aux = std::move(aux);
  m.payload = ns_archive(selector);
  stream_->write_all(dtx_encode(m), limit_);
  // No answer is awaited, so the caller gets an empty message.
  if (!expects_reply) return {};
  for (;;) {
    DtxMessage r = read_message();
    // Messages the phone starts on its own (notifications, other channels) are not our answer.
    if (r.identifier != m.identifier || r.conversation_index == 0) continue;
    if (r.type == DtxType::ERROR_REPLY) throw runtime_error(selector + " failed: " + describe_error(r));
    return r;
  }
}

// This side chooses the number. Waiting for the reply means a refused channel throws before its
// code is returned.
std::int32_t DvtProvider::make_channel(const std::string& identifier) {
  std::int32_t code = next_channel_++;
  call(0, "_requestChannelWithCode:identifier:", {DtxAux::i32(code), DtxAux::object(identifier)}, true);
  return code;
}

// Keeps a reference to the provider, which must outlive this object.
LocationSimulation::LocationSimulation(DvtProvider& provider)
    : provider_(provider), channel_(provider.make_channel(LOCATION_SIMULATION_CHANNEL)) {}

void LocationSimulation::set(double latitude, double longitude) {
  // The answer may be an empty OK or an object message with a null payload; both mean done.
  provider_.call(channel_, "simulateLocationWithLatitude:longitude:",
                 {DtxAux::object(latitude), DtxAux::object(longitude)}, true);
}

// Waits for the reply too, so a refusal by the phone is thrown to the caller.
void LocationSimulation::clear() { provider_.call(channel_, "stopLocationSimulation", {}, true); }

}  // namespace zelvor::ios
