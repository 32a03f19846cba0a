#pragma once
// A fake usbmuxd on a UNIX socket or a loopback TCP port, reached by our usbmux client (or Debian's
// libimobiledevice tools) through USBMUXD_SOCKET_ADDRESS. Speaks the plist protocol: ListDevices, Listen with
// Attached/Detached/Paired events, Connect (port in network byte order, then the socket is handed to the fake
// device), ReadBUID, Read/Save/DeletePairRecord.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ios/io/io.h"
#include "ios/plist/plist.h"
#include "tests/fakes/lib/ios_fake_net.h"

namespace zelvor::fakes {

// A phone as usbmuxd sees it: which device ports accept connections, and what serves them.
class FakeDevice {
 public:
  virtual ~FakeDevice() = default;
  virtual bool listening(std::uint16_t port) = 0;
  // Runs on the connection's own thread; returns when the conversation ends.
  virtual void serve(std::uint16_t port, ios::io::StreamPtr stream) = 0;
};

class FakeUsbmuxd {
 public:
  // Listens on the UNIX socket `socket_path`, or with an empty path on a free port of 127.0.0.1 (as
  // Apple's service listens on Windows). Call use() to point clients at it.
  explicit FakeUsbmuxd(const std::string& socket_path = "");
  ~FakeUsbmuxd();
  FakeUsbmuxd(const FakeUsbmuxd&) = delete;
  FakeUsbmuxd& operator=(const FakeUsbmuxd&) = delete;

  // "UNIX:<path>" or "127.0.0.1:<port>", the value for USBMUXD_SOCKET_ADDRESS.
  std::string address() const;
  // Sets USBMUXD_SOCKET_ADDRESS in this process.
  void use() const;

  void attach(std::uint32_t device_id, const std::string& udid, std::shared_ptr<FakeDevice> device,
              const std::string& connection_type = "USB", std::uint32_t product_id = 0x12a8);
  void detach(std::uint32_t device_id);
  void send_paired(std::uint32_t device_id);

  std::string buid = "9A2B3C4D-1111-2222-3333-444455556666";
  void put_pair_record(const std::string& udid, const ios::plist::Plist& record);
  std::optional<ios::plist::Plist> pair_record(const std::string& udid) const;
  // The MessageTypes received, in order.
  std::vector<std::string> messages() const;

 private:
  struct Entry {
    std::uint32_t id;
    std::string udid, connection_type;
    std::uint32_t product_id;
    std::shared_ptr<FakeDevice> device;
  };
  void accept_loop();
  void client(ios::io::StreamPtr s);
  void reply(ios::io::Stream& s, std::uint32_t tag, const ios::plist::Plist& p);
  void broadcast(const ios::plist::Plist& p);
  ios::plist::Plist properties(const Entry& e) const;

  Listener listener_;
  ios::io::CancelPtr cancel_ = std::make_shared<ios::io::Cancel>();
  mutable std::mutex mutex_;
  std::vector<Entry> devices_;
  std::map<std::string, ios::plist::Plist> records_;
  std::vector<std::string> messages_;
  std::vector<ios::io::Stream*> listeners_;
  std::mutex write_mutex_;
  ThreadGroup threads_;
};

}  // namespace zelvor::fakes
