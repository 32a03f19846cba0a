/*
 * Plays the usbmuxd service for clients that find it through USBMUXD_SOCKET_ADDRESS. An accept
 * thread starts a thread for each connection, which reads length-prefixed plist requests and
 * answers them until the connection ends or a Connect turns the socket over to a FakeDevice. Test
 * code changes the same devices and pair records from outside, and attach, detach and send_paired
 * push events to connections that sent Listen. mutex_ guards this shared state and write_mutex_
 * the writes; where both are held, mutex_ is taken first.
 */
#include "tests/fakes/lib/ios_fake_usbmuxd.h"

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "ios/io/bytes.h"

using namespace std::chrono_literals;
namespace io = zelvor::ios::io;
using zelvor::ios::plist::Plist;

namespace zelvor::fakes {

namespace {
std::uint32_t le32(const std::uint8_t* p) { return static_cast<std::uint32_t>(io::get_le(p, 4)); }
Plist result(std::uint64_t n) {
  auto p = Plist::dict();
  p.set("MessageType", "Result").set("Number", Plist::integer(n));
  return p;
}
}  // namespace

FakeUsbmuxd::FakeUsbmuxd(const std::string& socket_path)
    : listener_(socket_path.empty() ? Listener::tcp() : Listener::unix_socket(socket_path)) {
  threads_.spawn([this] { accept_loop(); });
}

FakeUsbmuxd::~FakeUsbmuxd() {
  // Cancelling comes first because idle client threads read with no deadline, so a join without it
  // could wait forever.
  cancel_->cancel();
  threads_.join_all();
}

std::string FakeUsbmuxd::address() const {
  if (!listener_.path().empty()) return "UNIX:" + listener_.path();
  return "127.0.0.1:" + std::to_string(listener_.port());
}

void FakeUsbmuxd::use() const { set_environment("USBMUXD_SOCKET_ADDRESS", address()); }

void FakeUsbmuxd::accept_loop() {
  while (io::StreamPtr s = listener_.next(cancel_)) {
    // The shared_ptr keeps the lambda copyable, which a captured unique_ptr would not.
    threads_.spawn([this, st = std::shared_ptr<io::Stream>(std::move(s))] {
      // Hand over ownership: the client may pass the stream on to a device.
      auto* raw = static_cast<io::FdStream*>(st.get());
      client(std::make_unique<io::FdStream>(raw->release(), cancel_));
    });
  }
}

Plist FakeUsbmuxd::properties(const Entry& e) const {
  auto p = Plist::dict();
  p.set("ConnectionType", e.connection_type).set("DeviceID", Plist::integer(e.id));
  p.set("SerialNumber", e.udid).set("ProductID", Plist::integer(e.product_id));
  if (e.connection_type == "USB") {
    p.set("ConnectionSpeed", Plist::integer(480000000)).set("LocationID", Plist::integer(0x14100000));
  } else {
    // A sockaddr_in for 127.0.0.1 as the service hands it over: family 2 (little-endian), port 0, address.
    io::Bytes addr{2, 0, 0, 0, 127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    p.set("NetworkAddress", Plist::data(addr))
        .set("EscapedFullServiceName", "aa:bb:cc:dd:ee:ff@fe80::1._apple-mobdev2._tcp.local.");
  }
  return p;
}

// Frames one plist as four little-endian 32-bit words and the XML. The first word counts the
// header too, so 100 bytes of XML give 116; the last is the request's tag, or 0 for an event. The
// lock keeps an event sent by another thread from landing inside a reply on the same stream.
void FakeUsbmuxd::reply(io::Stream& s, std::uint32_t tag, const Plist& p) {
  std::string xml = p.to_xml();
  io::Bytes out;
  io::put_le(out, static_cast<std::uint32_t>(16 + xml.size()), 4);
  io::put_le(out, 1, 4);
  io::put_le(out, 8, 4);
  io::put_le(out, tag, 4);
  out.insert(out.end(), xml.begin(), xml.end());
  std::lock_guard lock(write_mutex_);
  s.write_all(out, io::after(20s));
}

// Sends under mutex_, so client() cannot take a stream out of listeners_ and destroy it during the
// write. Callers must have released mutex_, which is not recursive. A failed write is swallowed so
// that the other listeners still get the event.
void FakeUsbmuxd::broadcast(const Plist& p) {
  std::lock_guard lock(mutex_);
  for (auto* s : listeners_) {
    try {
      reply(*s, 0, p);
    } catch (...) {
    }
  }
}

void FakeUsbmuxd::client(io::StreamPtr s) {
  bool listening = false;
  try {
    for (;;) {
      std::uint8_t h[16];
      try {
        // A listener may stay silent for as long as it likes, hence no deadline. A failure here
        // counts as the peer leaving and ends the loop quietly; one later in a message reaches the
        // outer catch and is printed unless the server is stopping.
        s->read_exact(h, 16, io::NO_DEADLINE);
      } catch (const Error&) {
        break;
      }
      std::uint32_t len = le32(h), tag = le32(h + 12);
      // Below 16, len - 16 would wrap around to a huge size; the upper bound keeps a whole message
      // within 1 MiB.
      if (len < 16 || len > (1u << 20)) break;
      Plist msg = Plist::parse(s->read_exact(len - 16, io::after(20s)));
      std::string type = msg.get_string("MessageType").value_or("");
      {
        // Recorded before the answer goes out, so a test that has its reply also finds the message
        // in messages().
        std::lock_guard lock(mutex_);
        messages_.push_back(type);
      }
      if (type == "ListDevices") {
        auto list = Plist::array();
        std::lock_guard lock(mutex_);
        for (const auto& e : devices_) {
          auto item = Plist::dict();
          item.set("DeviceID", Plist::integer(e.id))
              .set("MessageType", "Attached")
              .set("Properties", properties(e));
          list.append(item);
        }
        auto r = Plist::dict();
        r.set("DeviceList", list);
        reply(*s, tag, r);
      } else if (type == "Listen") {
        reply(*s, tag, result(0));
        // Held from the replay to the registration, so a device added afterwards finds this stream
        // in listeners_ when attach broadcasts it.
        std::lock_guard lock(mutex_);
        for (const auto& e : devices_) {
          auto ev = Plist::dict();
          ev.set("MessageType", "Attached")
              .set("DeviceID", Plist::integer(e.id))
              .set("Properties", properties(e));
          reply(*s, 0, ev);
        }
        listeners_.push_back(s.get());
        listening = true;
      } else if (type == "Connect") {
        auto id = msg.get_integer("DeviceID").value_or(0);
        // The port comes in network byte order.
        auto port_be = static_cast<std::uint16_t>(msg.get_integer("PortNumber").value_or(0));
        // Swaps the two bytes: PortNumber 32498 (0x7EF2) becomes port 62078 (0xF27E). The cast
        // drops the bits shifted above the low 16.
        auto port = static_cast<std::uint16_t>((port_be >> 8) | (port_be << 8));
        std::shared_ptr<FakeDevice> dev;
        {
          // The copied shared_ptr keeps the device alive through serve() even if detach drops its
          // entry. The lock ends with this block, because holding it for a whole conversation
          // would block the other clients.
          std::lock_guard lock(mutex_);
          for (const auto& e : devices_)
            if (e.id == id) dev = e.device;
        }
        if (!dev) {
          reply(*s, tag, result(2));  // no such device
        } else if (!dev->listening(port)) {
          reply(*s, tag, result(3));  // connection refused
        } else {
          // The result has to go out first: after it the socket carries the device's own traffic,
          // and s is moved away.
          reply(*s, tag, result(0));
          dev->serve(port, std::move(s));
          return;
        }
      } else if (type == "ReadBUID") {
        auto r = Plist::dict();
        r.set("BUID", buid);
        reply(*s, tag, r);
      } else if (type == "ReadPairRecord") {
        std::string id = msg.get_string("PairRecordID").value_or("");
        // pair_record locks mutex_ itself, as put_pair_record does below, so neither may be called
        // with it held.
        std::optional<Plist> rec = pair_record(id);
        if (!rec) {
          reply(*s, tag, result(2));
        } else {
          auto r = Plist::dict();
          r.set("PairRecordData", Plist::data(rec->to_xml()));
          reply(*s, tag, r);
        }
      } else if (type == "SavePairRecord") {
        std::string id = msg.get_string("PairRecordID").value_or("");
        auto data = msg.get_data("PairRecordData");
        if (id.empty() || !data) {
          reply(*s, tag, result(22));
        } else {
          put_pair_record(id, Plist::parse(*data));
          reply(*s, tag, result(0));
        }
      } else if (type == "DeletePairRecord") {
        std::lock_guard lock(mutex_);
        // An unknown id erases nothing and is still answered with 0.
        records_.erase(msg.get_string("PairRecordID").value_or(""));
        reply(*s, tag, result(0));
      } else {
        reply(*s, tag, result(1));
      }
    }
  } catch (const std::exception& e) {
    if (!cancel_->cancelled()) std::cerr << "fake usbmuxd: " << e.what() << std::endl;
  }
  if (listening) {
    // listeners_ holds bare pointers, so this one has to go before s is destroyed on return.
    std::lock_guard lock(mutex_);
    std::erase(listeners_, s.get());
  }
}

void FakeUsbmuxd::attach(std::uint32_t device_id, const std::string& udid, std::shared_ptr<FakeDevice> device,
                         const std::string& connection_type, std::uint32_t product_id) {
  Entry e{device_id, udid, connection_type, product_id, std::move(device)};
  auto ev = Plist::dict();
  ev.set("MessageType", "Attached")
      .set("DeviceID", Plist::integer(device_id))
      .set("Properties", properties(e));
  {
    std::lock_guard lock(mutex_);
    devices_.push_back(e);
  }
  // Sent after the locked block, since broadcast takes mutex_ again.
  broadcast(ev);
}

// Drops every entry with this id, and sends Detached even when there was none. A conversation
// already being served goes on, as its thread holds its own reference to the device.
void FakeUsbmuxd::detach(std::uint32_t device_id) {
  {
    std::lock_guard lock(mutex_);
    std::erase_if(devices_, [&](const Entry& e) { return e.id == device_id; });
  }
  auto ev = Plist::dict();
  ev.set("MessageType", "Detached").set("DeviceID", Plist::integer(device_id));
  broadcast(ev);
}

// Sends the event alone; the stored pair records do not change.
void FakeUsbmuxd::send_paired(std::uint32_t device_id) {
  auto ev = Plist::dict();
  ev.set("MessageType", "Paired").set("DeviceID", Plist::integer(device_id));
  broadcast(ev);
}

void FakeUsbmuxd::put_pair_record(const std::string& udid, const Plist& record) {
  std::lock_guard lock(mutex_);
  records_[udid] = record;
}

std::optional<Plist> FakeUsbmuxd::pair_record(const std::string& udid) const {
  std::lock_guard lock(mutex_);
  if (auto it = records_.find(udid); it != records_.end()) return it->second;
  return std::nullopt;
}

std::vector<std::string> FakeUsbmuxd::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

}  // namespace zelvor::fakes
