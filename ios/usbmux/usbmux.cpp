#include "ios/usbmux/usbmux.h"

#include <plist/plist.h>
#include <usbmuxd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>

namespace zelvor::ios::usbmux {

namespace {

Device from_info(const usbmuxd_device_info_t& d) {
  Device out;
  out.device_id = d.handle;
  out.serial = d.udid;
  out.connection_type = d.conn_type == CONNECTION_TYPE_NETWORK ? NETWORK : USB;
  out.product_id = d.product_id;
  return out;
}

// libusbmuxd's return codes do not say why (it answers -1 for a missing socket), so none is shown.
Error unreachable(int) { return io::connection_failed("Cannot reach the Apple mobile device service (usbmuxd)."); }

}  // namespace

std::vector<Device> list_devices() {
  usbmuxd_device_info_t* list = nullptr;
  int n = usbmuxd_get_device_list(&list);
  if (n < 0) throw unreachable(n);
  std::vector<Device> out;
  for (int i = 0; i < n; ++i) out.push_back(from_info(list[i]));
  usbmuxd_device_list_free(&list);
  return out;
}

std::optional<Device> find_device(const std::string& serial, const std::string& connection_type) {
  std::optional<Device> found;
  for (const auto& d : list_devices()) {
    if (!serial.empty() && d.serial != serial) continue;
    if (!connection_type.empty() && d.connection_type != connection_type) continue;
    if (!found || (d.connection_type == USB && found->connection_type != USB)) found = d;
  }
  return found;
}

io::StreamPtr connect(const Device& device, std::uint16_t port, io::CancelPtr cancel) {
  int fd = usbmuxd_connect(device.device_id, port);
  if (fd < 0)
    throw io::connection_failed("The phone refused a connection to port " + std::to_string(port) + ": " +
                                std::strerror(-fd) + ".");
  return std::make_unique<io::FdStream>(fd, std::move(cancel));
}

std::string read_buid() {
  char* buid = nullptr;
  int rc = usbmuxd_read_buid(&buid);
  if (rc < 0 || !buid) throw unreachable(rc);
  std::string out = buid;
  std::free(buid);
  return out;
}

std::optional<plist::Plist> read_pair_record(const std::string& udid) {
  char* data = nullptr;
  uint32_t size = 0;
  int rc = usbmuxd_read_pair_record(udid.c_str(), &data, &size);
  if (rc < 0 || !data) {
    // No record, or no service to ask (Windows without Apple's service): either way, none from here.
    std::free(data);
    return std::nullopt;
  }
  std::string bytes(data, size);
  std::free(data);
  try {
    return plist::Plist::parse(bytes);
  } catch (const Error&) {
    return std::nullopt;
  }
}

void save_pair_record(const std::string& udid, std::uint32_t device_id, const plist::Plist& record) {
  std::string xml = record.to_xml();
  int rc = usbmuxd_save_pair_record_with_device_id(udid.c_str(), device_id, xml.data(),
                                                   static_cast<uint32_t>(xml.size()));
  if (rc < 0) throw io::connection_failed("The mobile device service did not store the pair record.");
}

void delete_pair_record(const std::string& udid) {
  int rc = usbmuxd_delete_pair_record(udid.c_str());
  if (rc < 0 && rc != -ENOENT) throw io::connection_failed("The mobile device service did not delete the pair record.");
}

struct Subscription::State {
  std::function<void(const Event&)> callback;
  usbmuxd_subscription_context_t context = nullptr;
};

namespace {
void on_event(const usbmuxd_event_t* e, void* user) {
  auto* st = static_cast<Subscription::State*>(user);
  try {
    Event ev{e->event == UE_DEVICE_ADD      ? EventKind::Added
             : e->event == UE_DEVICE_REMOVE ? EventKind::Removed
                                            : EventKind::Paired,
             from_info(e->device)};
    st->callback(ev);
  } catch (const std::exception& ex) {
    std::cout << "A phone event could not be handled: " << ex.what() << std::endl;
  } catch (...) {
  }
}
}  // namespace

Subscription::Subscription(std::function<void(const Event&)> callback) : state_(std::make_unique<State>()) {
  state_->callback = std::move(callback);
  if (usbmuxd_events_subscribe(&state_->context, on_event, state_.get()) != 0)
    throw io::connection_failed("Cannot listen for phones at the Apple mobile device service (usbmuxd).");
}

Subscription::~Subscription() {
  if (state_->context) usbmuxd_events_unsubscribe(state_->context);
}

}  // namespace zelvor::ios::usbmux
