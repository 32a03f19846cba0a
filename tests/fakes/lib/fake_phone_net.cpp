/*
 * Acts as a phone's services inside a tunnel: an echo, the RSD directory, a DTX instruments
 * service and an assertion service, each on its own port. Each port has a listener thread that
 * starts a further thread per connection. What the host does is written as text lines to the
 * events file, which tests read back with read_events() and wait_for_event(). Connections also
 * share the last peer UUID seen by RSD: once a different one appears, new DTX and assertion
 * connections are turned away.
 */
#include "tests/fakes/lib/fake_phone_net.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "ios/dtx/archiver.h"
#include "ios/dtx/dtx.h"
#include "ios/io/bytes.h"
#include "ios/rsd/http2.h"
#include "ios/rsd/service_plist.h"
#include "ios/rsd/xpc.h"
#include "platform/error.h"

namespace zelvor::fakes {

using namespace std::chrono_literals;
using namespace zelvor::ios;

namespace {
// Bounds a single read or write, not the life of a connection.
constexpr auto IO_LIMIT = 30s;

std::string number(double d) {
  // Fixed to six decimals, so 12.5 is logged as "12.500000" and tests can match events as plain
  // text.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", d);
  return buf;
}
}  // namespace

FakePhoneNet::FakePhoneNet(Netstack& net, FakePhoneNetOptions options)
    : net_(net), options_(std::move(options)) {
  // Threads start from here on, so whatever the handlers use must already be initialised.
  serve(FAKE_ECHO_PORT, &FakePhoneNet::echo, "echo");
  serve(options_.rsd_port, &FakePhoneNet::rsd, "rsd");
  serve(FAKE_DTX_PORT, &FakePhoneNet::dtx, "dtx");
  serve(FAKE_ASSERTION_PORT, &FakePhoneNet::assertion, "assertion");
}

FakePhoneNet::~FakePhoneNet() {
  // Set before the join: listeners and blocked reads look at it about every 200 ms and then
  // finish.
  stopping_ = true;
  threads_.join_all();
}

// The listeners stop with the tunnel, and once it is down every read fails as soon as what had come in is
// read, and every write fails at once.
std::vector<std::string> FakePhoneNet::wait_ended(std::chrono::milliseconds limit) {
  return threads_.join_within(limit);
}

// Waits in steps of 200 ms instead of once for the whole limit, so a stop is noticed soon. A stop
// returns 0, which the handlers treat as the end of the stream. A step's timeout is swallowed
// until IO_LIMIT has passed and then rethrown; other errors pass through at once.
std::size_t FakePhoneNet::read(TunnelStream& s, std::uint8_t* buf, std::size_t size) {
  auto deadline = std::chrono::steady_clock::now() + IO_LIMIT;
  for (;;) {
    if (stopping_) return 0;
    try {
      return s.read_some(buf, size, 200ms);
    } catch (const Error& e) {
      if (e.kind() != Kind::TimeoutError || std::chrono::steady_clock::now() >= deadline) throw;
    }
  }
}

void FakePhoneNet::event(const std::string& line) {
  if (options_.events_path.empty()) return;
  std::lock_guard lock(events_mutex_);
  // Opened and closed for each line, so the line is in the file when this returns and a polling
  // test can find it.
  std::ofstream out(options_.events_path, std::ios::app);
  out << line << "\n";
}

void FakePhoneNet::serve(std::uint16_t port, void (FakePhoneNet::*handler)(TunnelStream&), const char* name) {
  // The port is opened here, not in the thread, so every port is listening when the constructor
  // returns. The shared pointer keeps the listener alive for as long as its thread needs it.
  auto listener = std::shared_ptr<TunnelListener>(net_.listen(port));
  std::string what = std::string(name) + " on port " + std::to_string(port);
  threads_.spawn(
      [this, listener, handler, what] {
        for (int n = 1; !stopping_ && net_.up();) {
          std::shared_ptr<TunnelStream> s = listener->accept(200ms);
          // No connection within the step: go round to look at the stop flag and the tunnel again.
          if (!s) continue;
          threads_.spawn(
              [this, s, handler] {
                try {
                  (this->*handler)(*s);
                } catch (const std::exception& e) {
                  // Ends this connection only; the listener goes on accepting.
                  event(std::string("connection ended: ") + e.what());
                }
              },
              what + ", connection " + std::to_string(n++));
        }
      },
      what + ", listener");
}

void FakePhoneNet::echo(TunnelStream& s) {
  std::uint8_t buf[65536];
  for (;;) {
    std::size_t n = read(s, buf, sizeof buf);
    if (n == 0) return;
    s.write_all(buf, n, IO_LIMIT);
  }
}

namespace {

// Reads the four little-endian bytes at offset 4, so 01 02 00 00 gives 0x201. Frames other than
// DATA, and those too short, give 0, which is what the opening table holds for its frames without
// a wrapper.
std::uint32_t xpc_flags_of(const H2Frame& f) {
  if (f.type != H2Type::DATA || f.payload.size() < 8) return 0;
  return static_cast<std::uint32_t>(io::get_le(f.payload.data() + 4, 4));
}

// What is wrong with a host's Handshake message (empty: nothing). Types count: the numbers are uint64.
std::string handshake_fault(const XpcMessage& m) {
  // The first fault found is returned. The order matters, as later checks use what earlier ones
  // have established.
  if (m.flags != (XPC_ALWAYS_SET | XPC_DATA_PRESENT)) return "flags " + std::to_string(m.flags);
  if (m.message_id != 1) return "message id " + std::to_string(m.message_id);
  if (!m.payload || !m.payload->is<XpcDict>()) return "no dictionary";
  const XpcValue& d = *m.payload;
  if (d.string_at("MessageType") != "Handshake") return "MessageType";
  const XpcValue* version = d.find("MessagingProtocolVersion");
  if (!version || !version->is<std::uint64_t>() || *version->get_if<std::uint64_t>() != 7)
    return "MessagingProtocolVersion";
  const XpcValue* uuid = d.find("UUID");
  if (!uuid || !uuid->is<XpcUuid>()) return "UUID";
  const XpcValue* props = d.find("Properties");
  // A missing Properties leaves `flags` null and returns just below, so `props` can be used after
  // that without a check of its own.
  const XpcValue* flags = props ? props->find("RemoteXPCVersionFlags") : nullptr;
  if (!flags || !flags->is<std::uint64_t>() || *flags->get_if<std::uint64_t>() != 0x0100000000000006)
    return "RemoteXPCVersionFlags";
  const XpcValue* visible = props->find("SensitivePropertiesVisible");
  if (!visible || !visible->is<bool>() || !*visible->get_if<bool>()) return "SensitivePropertiesVisible";
  const XpcValue* services = d.find("Services");
  if (!services || !services->is<XpcDict>()) return "Services";
  return "";
}

std::string hex_uuid(const XpcUuid& u) {
  std::string out;
  char b[3];
  for (std::size_t i = 0; i < u.bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    std::snprintf(b, sizeof b, "%02X", u.bytes[i]);
    out += b;
  }
  return out;
}

}  // namespace

void FakePhoneNet::rsd(TunnelStream& s) {
  // The opening the phone insists on, frame by frame: type, stream and (for DATA) wrapper flags. The last
  // two may come in either order (go-ios sends DATA(3) first); HEADERS(3) must come before both.
  struct Want {
    H2Type type;
    std::uint32_t stream;
    std::uint32_t xpc_flags;
  };
  const Want opening[] = {{H2Type::SETTINGS, 0, 0},   {H2Type::WINDOW_UPDATE, 0, 0}, {H2Type::HEADERS, 1, 0},
                          {H2Type::DATA, 1, 0x1},     {H2Type::HEADERS, 3, 0},       {H2Type::DATA, 1, 0x201},
                          {H2Type::DATA, 3, 0x400001}};
  // HTTP/2 wants SETTINGS as the server's first frame. It goes out before anything is read, so a
  // host that waits for it is not stuck.
  s.write_all(
      h2_settings({{H2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}, {H2_SETTINGS_INITIAL_WINDOW_SIZE, 1048576}}),
      IO_LIMIT);
  // The connection's window starts at 65535 bytes and SETTINGS cannot change it; 65535 + 983041 =
  // 1048576, the same as the stream window above.
  s.write_all(h2_window_update(0, 983041), IO_LIMIT);
  H2Reader reader;
  reader.expect_preface();
  XpcReader root;  // stream 1, after the opening
  std::size_t seen = 0;
  bool last_two_swapped = false, answered = false;
  std::uint8_t buf[16384];
  // Builds the directory afresh for each answer and sends it on stream 1.
  auto answer = [&] {
    XpcDict services;
    auto add = [&](const char* name, std::uint16_t port) {
      // The port travels as text, not as a number.
      services.emplace_back(name, XpcDict{{"Port", std::to_string(port)},
                                          {"Entitlement", "com.apple.private.fake"},
                                          {"Properties", XpcDict{{"UsesRemoteXPC", false}}}});
    };
    add("com.apple.mobile.assertion_agent.shim.remote", FAKE_ASSERTION_PORT);
    add("com.apple.internal.dt.remote.debugproxy", 49202);
    // Without a mounted_path the instruments service is listed at once. With one it appears only
    // when that path exists, so a host has to connect again after mounting to see it.
    if (options_.mounted_path.empty() || std::filesystem::exists(options_.mounted_path))
      add("com.apple.instruments.dtservicehub", FAKE_DTX_PORT);
    XpcDict peer = {{"MessageType", "Handshake"},
                    {"MessagingProtocolVersion", std::uint64_t{3}},
                    {"UUID", XpcUuid{}},
                    {"Properties", XpcDict{{"UniqueDeviceID", options_.udid},
                                           {"ProductType", "iPhone14,5"},
                                           {"OSVersion", options_.os_version},
                                           {"BuildVersion", "21E219"}}},
                    {"Services", services}};
    // The answer arrives in two DATA frames, as long messages do.
    Bytes msg = xpc_build_request(peer, 0, false);
    // A message of 301 bytes goes out as 150 and 151, so the host has to join DATA frames before
    // parsing.
    std::size_t half = msg.size() / 2;
    s.write_all(h2_data(1, Bytes(msg.begin(), msg.begin() + static_cast<std::ptrdiff_t>(half))), IO_LIMIT);
    s.write_all(h2_data(1, Bytes(msg.begin() + static_cast<std::ptrdiff_t>(half), msg.end())), IO_LIMIT);
    answered = true;
  };
  auto reset = [&](std::uint32_t stream) {
    // The payload is a four-byte error code, here 2, INTERNAL_ERROR in HTTP/2.
    s.write_all(h2_encode({H2Type::RST_STREAM, 0, stream, {0, 0, 0, 2}}), IO_LIMIT);
  };
  for (;;) {
    std::size_t n = read(s, buf, sizeof buf);
    if (n == 0) return;
    // Reads do not line up with frames: one may bring several or only a part, which the reader
    // keeps for the next round.
    reader.feed(buf, n);
    while (auto f = reader.next()) {
      if (seen < std::size(opening)) {
        std::size_t want_at = seen;
        // With DATA(3) arriving sixth, it is compared with entry 6 and the next frame with entry
        // 5, so each entry is still required once.
        if (seen == 5 && f->type == H2Type::DATA && f->stream == 3) {
          want_at = 6;
          last_two_swapped = true;
        } else if (seen == 6 && last_two_swapped) {
          want_at = 5;
        }
        const Want& w = opening[want_at];
        if (f->type != w.type || f->stream != w.stream || xpc_flags_of(*f) != w.xpc_flags) {
          event("rsd refused opening at frame " + std::to_string(seen));
          // GOAWAY with last stream 0 and code 1, PROTOCOL_ERROR. The event is logged before it,
          // so it is there even if the write fails.
          s.write_all(h2_encode({H2Type::GOAWAY, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}}), IO_LIMIT);
          return;
        }
        // Only the seventh frame gets past this, so the reset or the legacy answer below happens
        // once per connection.
        if (++seen < std::size(opening)) continue;
        if (options_.reset_stream) {
          event("rsd reset stream " + std::to_string(options_.reset_stream));
          reset(options_.reset_stream);
        } else if (options_.legacy_peers) {
          // Answers without waiting for the host's Handshake. This also sets `answered`, so one
          // that comes later is not examined.
          answer();
          event("rsd handshake from a legacy peer");
        }
        continue;
      }
      // Reached only after the opening; an acknowledgement in the middle of it fails the
      // comparison above.
      if (f->type == H2Type::SETTINGS && (f->flags & H2_FLAG_ACK)) {
        event("rsd settings ack");
      } else if (f->type == H2Type::DATA && f->stream == 1 && !answered) {
        // The host's own Handshake: required (a phone treats a host without it as a legacy peer).
        root.feed(f->payload.data(), f->payload.size());
        std::optional<XpcMessage> m;
        try {
          m = root.next();
        } catch (const std::exception&) {
          // An unreadable message becomes an empty one, so it is refused as "flags 0" along the
          // same path as a wrong one.
          m = XpcMessage{0, 0, std::nullopt};
        }
        // The message is not complete yet; further DATA frames will bring the rest.
        if (!m) continue;
        if (std::string fault = handshake_fault(*m); !fault.empty()) {
          event("rsd refused host handshake: " + fault);
          reset(1);
          continue;
        }
        std::string uuid = hex_uuid(*m->payload->find("UUID")->get_if<XpcUuid>());
        {
          // The block ends the lock before event() is called, which takes the same mutex. Peers A,
          // A change nothing; A, B drop the services, and they stay dropped even if A returns.
          std::lock_guard lock(events_mutex_);
          // Since iOS 27.2 a new peer UUID in the same tunnel drops every advertised service listener.
          if (!last_peer_.empty() && last_peer_ != uuid) services_dropped_ = true;
          last_peer_ = uuid;
        }
        if (services_dropped_) event("rsd peer changed: services dropped");
        event("rsd handshake from " + uuid);
        // The directory is still sent after a drop; it is the connections to the services that
        // then fail.
        answer();
      }
    }
  }
}

void FakePhoneNet::dtx(TunnelStream& s) {
  // Checked only on arrival, so a connection opened before the drop goes on working.
  if (services_dropped_) {
    event("dtx refused: services dropped");
    return;
  }
  DtxReader reader;
  std::uint8_t buf[16384];
  std::map<std::int32_t, std::string> channels;
  // Numbers the messages the phone starts itself; replies reuse the host's identifier instead.
  std::uint32_t own_id = 1000;
  bool object_reply = false;  // alternate the two answer forms a phone uses
  // A reply keeps the request's identifier and channel and raises the conversation index by one,
  // so a request with 0 is answered with 1. That is how the host pairs the two.
  auto reply = [&](const DtxMessage& to, DtxType type, Bytes payload = {}) {
    DtxMessage r;
    r.identifier = to.identifier;
    r.conversation_index = to.conversation_index + 1;
    r.channel = to.channel;
    r.type = type;
    r.payload = std::move(payload);
    s.write_all(dtx_encode(r), IO_LIMIT);
  };
  for (;;) {
    std::size_t n = 0;
    try {
      n = read(s, buf, sizeof buf);
    } catch (const Error& e) {
      // Silence beyond the limit is passed on and logged by serve() as a connection that ended;
      // other errors count as a close.
      if (e.kind() == Kind::TimeoutError) throw;
      n = 0;  // a connection cut under the read has ended as much as one closed
    }
    if (n == 0) {
      event("dtx closed");
      return;
    }
    reader.feed(buf, n);
    while (auto m = reader.next()) {
      std::string sel;
      // A payload that is not a string leaves the selector empty, and the message ends up in one
      // of the unknown branches.
      if (auto v = m->payload_object(); v.is<std::string>()) sel = *v.get_if<std::string>();
      if (m->channel == 0 && sel == "_notifyOfPublishedCapabilities:") {
        // A notification from the phone first, which a client must skip, then its capabilities.
        DtxMessage note;
        note.identifier = own_id++;
        note.channel = 0;
        note.type = DtxType::DISPATCH;
        note.payload = ns_archive("_notifyOfPublishedIdentifiers:");
        s.write_all(dtx_encode(note), IO_LIMIT);
        DtxMessage caps;
        caps.identifier = own_id++;
        caps.channel = 0;
        caps.type = DtxType::DISPATCH;
        caps.aux = {DtxAux::object(XpcDict{{"com.apple.private.DTXConnection", std::int64_t{1}}})};
        caps.payload = ns_archive("_notifyOfPublishedCapabilities:");
        s.write_all(dtx_encode(caps), IO_LIMIT);
        event("dtx capabilities");
      } else if (m->channel == 0 && sel == "_requestChannelWithCode:identifier:") {
        // The std::get calls below throw on another kind of argument, so the kinds are checked
        // first and the host gets an error reply.
        if (m->aux.size() != 2 || m->aux[0].kind != DtxAux::INT32 || m->aux[1].kind != DtxAux::BUFFER) {
          reply(*m, DtxType::ERROR_REPLY, ns_archive("bad channel request"));
          continue;
        }
        // get_if points into the temporary that ns_unarchive returns, so the text is copied within
        // the same expression. An identifier that is not a string becomes an empty name.
        std::string id = ns_unarchive(std::get<Bytes>(m->aux[1].value)).get_if<std::string>()
                             ? *ns_unarchive(std::get<Bytes>(m->aux[1].value)).get_if<std::string>()
                             : std::string{};
        // Any name is accepted, and a code used again takes the new name. Only the location
        // service gets further than this; messages on other channels are answered as unknown.
        channels[std::get<std::int32_t>(m->aux[0].value)] = id;
        event("dtx channel " + id);
        reply(*m, DtxType::OK);
      } else if (channels.count(m->channel) &&
                 channels[m->channel] == "com.apple.instruments.server.services.LocationSimulation") {
        // With any other number of arguments the call falls through to the unknown selector.
        if (sel == "simulateLocationWithLatitude:longitude:" && m->aux.size() == 2) {
          double lat = *ns_unarchive(std::get<Bytes>(m->aux[0].value)).get_if<double>();
          double lon = *ns_unarchive(std::get<Bytes>(m->aux[1].value)).get_if<double>();
          // Logged before the verdict, so refused positions appear in the events too.
          event("simulate " + number(lat) + " " + number(lon));
          // The limit itself passes: 89.99 is accepted, 90 is refused.
          if (lat > 89.99) {  // tests use the pole to make the phone refuse a position
            if (m->expects_reply) reply(*m, DtxType::ERROR_REPLY, ns_archive("refused position"));
          } else if (m->expects_reply) {
            // The first accepted position gets OK, the second OBJECT without a payload, the third
            // OK again. Calls that expect no reply do not move the alternation.
            reply(*m, object_reply ? DtxType::OBJECT : DtxType::OK);
            object_reply = !object_reply;
          }
        } else if (sel == "stopLocationSimulation") {
          event("stop");
          if (m->expects_reply) reply(*m, DtxType::OK);
        } else {
          event("dtx unknown " + sel);
          if (m->expects_reply) reply(*m, DtxType::ERROR_REPLY, ns_archive("unknown selector " + sel));
        }
      } else {
        event("dtx unknown " + sel);
        if (m->expects_reply) reply(*m, DtxType::ERROR_REPLY, ns_archive("no such channel"));
      }
    }
  }
}

void FakePhoneNet::assertion(TunnelStream& s) {
  if (services_dropped_) return;
  PlistHandle checkin = receive_service_plist(s, IO_LIMIT);
  if (plist_string_at(checkin.get(), "Request") != "RSDCheckin") {
    event("assertion without checkin");
    return;
  }
  // One check-in gets two messages in a row, so the host has to read both before it sends its
  // request.
  for (const char* r : {"RSDCheckin", "StartService"}) {
    PlistHandle ans(plist_new_dict());
    // The dictionary takes ownership of the new node, and the handle frees the whole tree.
    plist_dict_set_item(ans.get(), "Request", plist_new_string(r));
    send_service_plist(s, ans.get(), IO_LIMIT);
  }
  PlistHandle req = receive_service_plist(s, IO_LIMIT);
  // A timeout that is missing or not a real number is logged as 0.000000. The node still belongs
  // to `req` and is not freed here.
  double timeout = 0;
  if (plist_t t = plist_dict_get_item(req.get(), "AssertionTimeoutKey");
      t && plist_get_node_type(t) == PLIST_REAL)
    plist_get_real_val(t, &timeout);
  event("assertion " + plist_string_at(req.get(), "CommandKey") + " " +
        plist_string_at(req.get(), "AssertionTypeKey") + " " +
        plist_string_at(req.get(), "AssertionNameKey") + " " + number(timeout));
  PlistHandle ans(plist_new_dict());
  plist_dict_set_item(ans.get(), "CommandKey", plist_new_string("CommandCreateAssertion"));
  // Refuses just the one type named in the options, by adding an Error entry to the otherwise
  // unchanged answer.
  if (!options_.refuse_assertion.empty() &&
      plist_string_at(req.get(), "AssertionTypeKey") == options_.refuse_assertion)
    plist_dict_set_item(ans.get(), "Error", plist_new_string("AssertionCreationFailed"));
  send_service_plist(s, ans.get(), IO_LIMIT);
  // Held until the host closes the connection, or the tunnel ends under it.
  std::uint8_t b;
  // Bytes the host still sends are dropped. A close, an error and a stop all lead to the same
  // released event.
  try {
    while (read(s, &b, 1) > 0) {
    }
  } catch (const Error&) {
  }
  event("assertion released");
}

std::vector<std::string> read_events(const std::string& path) {
  // A file that does not exist yet gives an empty list, so a test may start looking before the
  // first event.
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool wait_for_event(const std::string& path, const std::string& text, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Matches part of a line and searches the file from its start, so an event from before the
    // call counts as well. The file is read at least once, even with a limit of zero.
    for (const auto& l : read_events(path))
      if (l.find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace zelvor::fakes
