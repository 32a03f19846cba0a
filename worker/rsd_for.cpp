#include "worker/rsd_for.h"

#include <atomic>
#include <thread>

#include "platform/error.h"

namespace zelvor::worker {

namespace {

// Opens the tunnel to host:port with the phone's stored record. The attempt's switch (another address won,
// the time limit passed) closes the handle, which ends every wait of the opening at once.
std::unique_ptr<WifiTunnel> open_wifi_tunnel(const std::string& udid,
                                             const ios::rpair::WifiTunnelOptions& options,
                                             const std::string& host, std::uint16_t port,
                                             ios::io::Deadline deadline, const ios::io::CancelPtr& cancel) {
  if (!wifi::may_connect(host))
    throw Error(Kind::ConnectionFailedError, "This run may not reach " + host + ".");
  auto tunnel = std::make_unique<WifiTunnel>();
  tunnel->handle = std::make_unique<ios::rpair::RemotePairingTunnel>(udid, host, port, options);
  auto* handle = tunnel->handle.get();
  std::atomic<bool> done{false};
  std::thread watch([&] {
    while (!done) {
      if (cancel && cancel->cancelled()) {
        handle->close(std::chrono::milliseconds(0));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  try {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ios::io::Clock::now());
    tunnel->rsd = &handle->open(std::max(left, std::chrono::milliseconds(1)));
  } catch (...) {
    done = true;
    watch.join();
    throw;  // the handle closes with `tunnel`, within its own time limit
  }
  done = true;
  watch.join();
  return tunnel;
}

}  // namespace

WifiTunnel::~WifiTunnel() {
  if (handle) handle->close();
}

TunnelSearchParts<WifiTunnel> wifi_search_parts(ios::rpair::WifiTunnelOptions options) {
  TunnelSearchParts<WifiTunnel> p;
  p.records = [](const std::string& udid) { return wifi::records(udid); };
  p.remembered = [](const std::string& key) { return wifi::remembered(key); };
  p.remembered_port = [](const std::string& key, const std::string& host) {
    return wifi::remembered_port(key, host);
  };
  p.remember = [](const std::string& key, const std::string& host, std::uint16_t port) {
    wifi::remember(key, host, port);
  };
  p.forget = [](const std::string& key) { wifi::forget(key); };
  p.browse = [](const wifi::Irks& irks, std::chrono::milliseconds seconds, const std::string& stop_on) {
    return wifi::browse(irks, seconds, stop_on);
  };
  p.mobdev2_hosts = [](std::chrono::milliseconds seconds) { return wifi::mobdev2_hosts(seconds); };
  p.hosts = [](const ios::discovery::Announcement& answer) { return wifi::hosts(answer); };
  p.lan_addresses = [] { return wifi::lan_addresses(); };
  p.open_hosts = [](const std::vector<std::string>& addresses) { return wifi::open_hosts(addresses); };
  p.record = [store = options.store](const std::string& udid) {
    auto record = store.find(udid);
    if (!record) throw Error(Kind::NotPairedError, "The Wi-Fi pair record of " + udid + " is gone.");
    return *record;
  };
  // The tunnel reads the record itself; the search has made sure that it is there.
  p.open = [options](const std::string& udid, const std::string& host, std::uint16_t port,
                     const ios::rpair::RemotePairRecord&, ios::io::Deadline deadline,
                     const ios::io::CancelPtr& cancel) {
    return open_wifi_tunnel(udid, options, host, port, deadline, cancel);
  };
  p.listen = wifi::surroundings().listen_time(p.listen);
  return p;
}

std::shared_ptr<ios::RsdTunnel> rsd_for(const std::string& udid, const std::string& link, Events& events) {
  if (link != "wifi") return ios::RsdTunnel::open_usb(udid);
  auto status = [&events](const std::string& event, const std::string& message) {
    events.emit(event, message);
  };
  std::shared_ptr<WifiTunnel> tunnel = search_wifi_tunnel(udid, status, wifi_search_parts());
  // The discovery handle lives as long as the tunnel that carries it.
  return std::shared_ptr<ios::RsdTunnel>(tunnel, tunnel->rsd);
}

}  // namespace zelvor::worker
