/*
 * Turns each call into a plist request behind a 16-byte little-endian header and maps the answer
 * to a value or an error. One-shot queries go through ask, which uses a connection for a single
 * exchange, while connect keeps its connection and returns it as the channel to the device port. A
 * subscription holds a Listen connection on its own thread, remembers the phones it has seen and
 * reports changes through the callback. When that connection breaks, the remembered phones are
 * reported as gone before the next attempt.
 */
#include "ios/usbmux/usbmux.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <map>
#include <thread>

#include "ios/io/bytes.h"
#include "ios/io/trace.h"
#include "platform/environment.h"

namespace zelvor::ios::usbmux {

using namespace std::chrono_literals;

namespace {

// Every exchange with the service is bounded; Connect to a Wi-Fi phone can take the service a while.
constexpr auto SERVICE_LIMIT = 10s;
constexpr std::uint32_t PLIST_VERSION = 1;
// Written into each outgoing header and required in each incoming one.
constexpr std::uint32_t PLIST_MESSAGE = 8;
// Upper bound, 16 MiB with the header included, on the length a message may claim, checked before
// its body is read.
constexpr std::uint32_t MAX_MESSAGE = 16u << 20;

// Result numbers the service answers with.
constexpr std::uint64_t RESULT_OK = 0;
// Also stands in when a Result has no Number, or when Connect gets an answer that is not a Result.
constexpr std::uint64_t RESULT_BAD_DEVICE = 2;
constexpr std::uint64_t RESULT_REFUSED = 3;

// Builds the error without throwing it, so the throw stays visible at the call site.
Error unreachable() {
  return io::connection_failed("Cannot reach the Apple mobile device service (usbmuxd).");
}

std::uint32_t le32(const std::uint8_t* p) { return static_cast<std::uint32_t>(io::get_le(p, 4)); }

// Reads the environment on each call, so a changed address takes effect with the next connection.
io::StreamPtr open_service(io::Deadline deadline, io::CancelPtr cancel) {
  auto setting = platform::environment_variable("USBMUXD_SOCKET_ADDRESS");
  ServiceAddress a = service_address(setting ? setting->c_str() : nullptr);
  if (!a.unix_path.empty()) return io::connect_unix(a.unix_path, deadline, std::move(cancel));
  return io::connect_tcp(a.host, a.port, deadline, std::move(cancel));
}

// The fields common to all requests; callers add their own to the returned dictionary.
plist::Plist message(const std::string& type) {
  auto p = plist::Plist::dict();
  p.set("MessageType", type).set("ProgName", "zelvor").set("ClientVersionString", "zelvor");
  p.set("kLibUSBMuxVersion", plist::Plist::integer(3));
  return p;
}

// Tags are unique across threads and start at 1, until the 32-bit counter wraps.
std::uint32_t next_tag() {
  static std::atomic<std::uint32_t> tag{0};
  return ++tag;
}

void send_message(io::Stream& s, std::uint32_t tag, const plist::Plist& p, io::Deadline deadline) {
  if (io::tracing()) io::trace("usbmux", "->", "#" + std::to_string(tag) + " " + plist::trace_text(p.view()));
  std::string xml = p.to_xml();
  io::Bytes out;
  out.reserve(16 + xml.size());
  // The length counts the header too: 300 bytes of XML give 316.
  io::put_le(out, static_cast<std::uint32_t>(16 + xml.size()), 4);
  io::put_le(out, PLIST_VERSION, 4);
  io::put_le(out, PLIST_MESSAGE, 4);
  io::put_le(out, tag, 4);
  out.insert(out.end(), xml.begin(), xml.end());
  s.write_all(out, deadline);
}

struct Message {
  std::uint32_t tag = 0;
  plist::Plist body;
};

// Consumes exactly one message, header and body. After a Connect answer the next byte therefore
// belongs to the device, and nothing of it is lost.
Message read_message(io::Stream& s, io::Deadline deadline) {
  std::uint8_t h[16];
  s.read_exact(h, sizeof h, deadline);
  std::uint32_t length = le32(h);
  // The lower bound keeps length - 16 from wrapping round to a huge size; a length of exactly 16
  // means an empty body.
  if (length < 16 || length > MAX_MESSAGE || le32(h + 8) != PLIST_MESSAGE)
    throw io::connection_failed("The mobile device service sent a malformed message.");
  Message m;
  m.tag = le32(h + 12);
  m.body = plist::Plist::parse(s.read_exact(length - 16, deadline));
  if (io::tracing())
    io::trace("usbmux", "<-", "#" + std::to_string(m.tag) + " " + plist::trace_text(m.body.view()));
  return m;
}

bool is_event(const plist::Plist& p) {
  auto t = p.get_string("MessageType");
  return t == "Attached" || t == "Detached" || t == "Paired";
}

// Sends one request and returns its answer. Device events that a service might interleave are skipped.
plist::Plist exchange(io::Stream& s, const plist::Plist& request, io::Deadline deadline) {
  // A connection carries one request at a time, so the first message that is not an event is the
  // answer; the tag serves to match lines in the trace.
  std::uint32_t tag = next_tag();
  send_message(s, tag, request, deadline);
  for (;;) {
    Message m = read_message(s, deadline);
    if (!is_event(m.body)) return std::move(m.body);
  }
}

// The Number of a Result answer; none for an answer that carries data instead.
std::optional<std::uint64_t> result_of(const plist::Plist& p) {
  // No value means the answer was not a Result at all, which callers must tell apart from a
  // failure number.
  if (p.get_string("MessageType") != "Result") return std::nullopt;
  return p.get_integer("Number").value_or(RESULT_BAD_DEVICE);
}

// One request on a connection of its own. Failing to reach the service, or a broken answer, is
// `unreachable`; a cancel stays a cancel.
plist::Plist ask(const plist::Plist& request) {
  try {
    // One deadline covers opening, sending and reading together, so the steps cannot each use up
    // the full limit.
    auto deadline = io::after(SERVICE_LIMIT);
    auto s = open_service(deadline, nullptr);
    return exchange(*s, request, deadline);
  } catch (const Error& e) {
    if (e.kind() == Kind::CancelledError) throw;
    throw unreachable();
  }
}

// Newer phones' serials come without the dash that UDIDs carry everywhere else.
std::string udid_of(std::string serial) {
  // A 24-character serial becomes 25: eight characters, the dash, then the other sixteen. Serials
  // of another length, or with a dash already, pass unchanged.
  if (serial.size() == 24 && serial.find('-') == std::string::npos) serial.insert(8, "-");
  return serial;
}

// Gives none for an entry without an id, a serial or one of the two known connection types, so
// callers can skip it. A missing ProductID is no obstacle and becomes 0.
std::optional<Device> device_of(const plist::View& properties) {
  Device d;
  auto id = properties.get("DeviceID").as_integer();
  auto serial = properties.get("SerialNumber").as_string();
  auto type = properties.get("ConnectionType").as_string();
  if (!id || !serial || serial->empty() || !type || (*type != USB && *type != NETWORK)) return std::nullopt;
  d.device_id = static_cast<std::uint32_t>(*id);
  d.serial = udid_of(*serial);
  d.connection_type = *type;
  d.product_id = static_cast<std::uint32_t>(properties.get("ProductID").as_integer().value_or(0));
  return d;
}

// Port 80 is 0x0050 and becomes 0x5000, sent as the integer 20480.
std::uint16_t swap16(std::uint16_t v) { return static_cast<std::uint16_t>((v >> 8) | (v << 8)); }

}  // namespace

// Tries the forms in order: empty, the UNIX: prefix, host:port, then a bare path. Exactly one of
// unix_path and host is filled for a usable setting, and open_service picks the transport by
// whether unix_path is empty.
ServiceAddress service_address(const char* setting) {
  std::string v = setting ? setting : "";
  ServiceAddress a;
  if (v.empty()) {
#ifdef _WIN32
    a.host = "127.0.0.1";
    a.port = 27015;
#else
    a.unix_path = "/var/run/usbmuxd";
#endif
    return a;
  }
  if (v.rfind("UNIX:", 0) == 0) {
    a.unix_path = v.substr(5);
    return a;
  }
  // host:port when what follows the last colon is a port number; anything else names a socket file.
  auto colon = v.rfind(':');
  // Needs text on both sides of the colon, so ":27015" and "host:" are taken as paths.
  if (colon != std::string::npos && colon > 0 && colon + 1 < v.size()) {
    unsigned port = 0;
    const char* first = v.data() + colon + 1;
    const char* last = v.data() + v.size();
    auto [end, ec] = std::from_chars(first, last, port);
    std::string host = v.substr(0, colon);
    // Brackets only delimit an IPv6 host: "[::1]:27015" gives host "::1" and port 27015.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // The number must run to the end of the text and fit 1 to 65535; "host:80x" and "host:70000"
    // fall through to the path case.
    if (ec == std::errc{} && end == last && port > 0 && port < 65536 && !host.empty()) {
      a.host = host;
      a.port = static_cast<std::uint16_t>(port);
      return a;
    }
  }
  a.unix_path = v;
  return a;
}

std::vector<Device> list_devices() {
  plist::Plist reply = ask(message("ListDevices"));
  plist::View list = reply.view().get("DeviceList");
  // An empty array is a valid answer meaning no phones; a missing or mistyped list counts as a
  // failed query.
  if (!list || list.type() != plist::Type::Array) throw unreachable();
  std::vector<Device> out;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (auto d = device_of(list.at(i).get("Properties"))) out.push_back(*d);
  return out;
}

std::optional<Device> find_device(const std::string& serial, const std::string& connection_type) {
  std::optional<Device> found;
  for (const auto& d : list_devices()) {
    if (!serial.empty() && d.serial != serial) continue;
    if (!connection_type.empty() && d.connection_type != connection_type) continue;
    // The first match is kept, and only a USB entry may replace one that is not USB. A phone
    // listed as Network and then USB yields the USB entry, whichever order they come in.
    if (!found || (d.connection_type == USB && found->connection_type != USB)) found = d;
  }
  return found;
}

io::StreamPtr connect(const Device& device, std::uint16_t port, io::CancelPtr cancel) {
  auto deadline = io::after(SERVICE_LIMIT);
  io::StreamPtr s;
  plist::Plist reply;
  try {
    // The caller's cancel goes into the stream here, and the stream outlives this call.
    s = open_service(deadline, cancel);
    auto request = message("Connect");
    // The port goes in network byte order, as an integer.
    request.set("DeviceID", plist::Plist::integer(device.device_id))
        .set("PortNumber", plist::Plist::integer(swap16(port)));
    reply = exchange(*s, request, deadline);
  } catch (const Error& e) {
    // A cancel must reach the caller as such, not disguised as an unreachable service.
    if (e.kind() == Kind::CancelledError) throw;
    throw unreachable();
  }
  // Success needs an explicit Result of 0; an answer of any other type is treated as a refusal.
  std::uint64_t r = result_of(reply).value_or(RESULT_BAD_DEVICE);
  if (r != RESULT_OK) {
    std::string why = r == RESULT_REFUSED      ? "Connection refused"
                      : r == RESULT_BAD_DEVICE ? "No such device"
                                               : "error " + std::to_string(r);
    throw io::connection_failed("The phone refused a connection to port " + std::to_string(port) + ": " +
                                why + ".");
  }
  // From here on the stream carries the device port's own bytes, with no more service messages on
  // it.
  return s;
}

std::string read_buid() {
  plist::Plist reply = ask(message("ReadBUID"));
  auto buid = reply.get_string("BUID");
  if (!buid || buid->empty()) throw unreachable();
  return *buid;
}

std::optional<plist::Plist> read_pair_record(const std::string& udid) {
  try {
    auto request = message("ReadPairRecord");
    request.set("PairRecordID", udid);
    plist::Plist reply = ask(request);
    auto data = reply.get_data("PairRecordData");
    // An answer without data, such as a plain Result, means there is no record.
    if (!data || data->empty()) return std::nullopt;
    return plist::Plist::parse(*data);
  } catch (const Error& e) {
    // No record, no service to ask (Windows without Apple's service), or a record that is not a plist:
    // either way, none from here.
    if (e.kind() == Kind::CancelledError) throw;
    return std::nullopt;
  }
}

void save_pair_record(const std::string& udid, std::uint32_t device_id, const plist::Plist& record) {
  auto request = message("SavePairRecord");
  request.set("PairRecordID", udid).set("PairRecordData", plist::Plist::data(record.to_xml()));
  // An id of 0 means the caller knows none, so the field is left out.
  if (device_id > 0) request.set("DeviceID", plist::Plist::integer(device_id));
  // Stays empty when the exchange fails or the answer is not a Result. An empty optional differs
  // from RESULT_OK, so the check below reports those cases as well.
  std::optional<std::uint64_t> r;
  try {
    r = result_of(ask(request));
  } catch (const Error& e) {
    if (e.kind() == Kind::CancelledError) throw;
  }
  if (r != RESULT_OK) throw io::connection_failed("The mobile device service did not store the pair record.");
}

void delete_pair_record(const std::string& udid) {
  auto request = message("DeletePairRecord");
  request.set("PairRecordID", udid);
  // Left empty by a failed exchange, which then matches neither accepted number and ends in the
  // error below.
  std::optional<std::uint64_t> r;
  try {
    r = result_of(ask(request));
  } catch (const Error& e) {
    if (e.kind() == Kind::CancelledError) throw;
  }
  // A record that was not there (ENOENT, 2) is as good as deleted.
  if (r != RESULT_OK && r != 2u)
    throw io::connection_failed("The mobile device service did not delete the pair record.");
}

// What the subscription's thread works on. It sits behind a pointer, so its address stays fixed
// while the thread uses it.
struct Subscription::State {
  std::function<void(const Event&)> callback;
  io::CancelPtr cancel = std::make_shared<io::Cancel>();
  std::thread thread;
  // The phones reported Added and not yet Removed, by device id. Only the subscription's thread
  // touches it, so it has no lock.
  std::map<std::uint32_t, Device> known;

  // Exceptions stop here. One that escaped would end listen_once, drop a working connection and
  // make each known phone look removed.
  void deliver(EventKind kind, const Device& d) {
    try {
      callback(Event{kind, d});
    } catch (const std::exception& ex) {
      std::cout << "A phone event could not be handled: " << ex.what() << std::endl;
    } catch (...) {
    }
  }

  // Applies one service message to the known phones and reports it; messages of other types are
  // ignored.
  void on_message(const plist::Plist& m) {
    auto type = m.get_string("MessageType").value_or("");
    if (type == "Attached") {
      if (auto d = device_of(m.view().get("Properties"))) {
        // Recorded before delivery, and a repeated Attached for the same id replaces the older
        // entry.
        known[d->device_id] = *d;
        deliver(EventKind::Added, *d);
      }
      return;
    }
    if (type != "Detached" && type != "Paired") return;
    Device d;
    d.device_id = static_cast<std::uint32_t>(m.get_integer("DeviceID").value_or(0));
    // These messages are read for their DeviceID only, so the serial and connection type come from
    // the earlier Attached. For an unknown id the event carries just the number.
    if (auto it = known.find(d.device_id); it != known.end()) d = it->second;
    if (type == "Detached") {
      // d is a copy, so it stays valid for the callback after the entry is gone.
      known.erase(d.device_id);
      deliver(EventKind::Removed, d);
    } else {
      deliver(EventKind::Paired, d);
    }
  }

  // One Listen connection until it breaks.
  void listen_once() {
    auto deadline = io::after(SERVICE_LIMIT);
    auto s = open_service(deadline, cancel);
    auto first = exchange(*s, message("Listen"), deadline);
    if (result_of(first) != RESULT_OK) throw unreachable();
    // Events may be hours apart, hence no deadline. The loop has no exit of its own: a read error
    // or a cancel leaves it by exception.
    for (;;) on_message(read_message(*s, io::NO_DEADLINE).body);
  }

  void run() {
    while (!cancel->cancelled()) {
      try {
        listen_once();
      } catch (...) {
      }
      // A cancelled subscription ends quietly, without reporting the known phones as Removed.
      if (cancel->cancelled()) return;
      // A new Listen announces the phones present again, so the old ones are reported gone and
      // forgotten first; otherwise a phone unplugged in the gap would stay known.
      for (auto& [id, d] : known) deliver(EventKind::Removed, d);
      known.clear();
      // Pauses up to a second before reconnecting, but wakes at once when cancelled, so the
      // destructor does not sit out the pause.
      io::SocketWait w{cancel->wait_fd(), io::CAN_READ, 0};
      try {
        io::wait_sockets(&w, 1, 1000);
      } catch (...) {
        // If the wait itself fails, a plain sleep keeps the loop from spinning.
        std::this_thread::sleep_for(1s);
      }
    }
  }
};

Subscription::Subscription(std::function<void(const Event&)> callback) : state_(std::make_unique<State>()) {
  state_->callback = std::move(callback);
  // The raw pointer is valid for the thread's whole life because the destructor joins before
  // state_ is released. The callback is set before the thread starts, so it needs no lock.
  state_->thread = std::thread([st = state_.get()] {
    try {
      st->run();
    } catch (...) {
    }
  });
}

Subscription::~Subscription() {
  // Cancel must come before join, as run returns only once it sees the cancel. Called from the
  // callback, join would have the thread wait for itself.
  state_->cancel->cancel();
  if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace zelvor::ios::usbmux
