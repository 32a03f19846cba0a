#include "worker/rsd_for.h"

#include "platform/error.h"
#include "worker/emit.h"

namespace zelvor::worker {

namespace {

// The Wi-Fi tunnel itself (RemotePairing to the phone's pairing port, then the tunnel) is not in this
// build yet: every opening fails with this, and the search reports it per address.
std::unique_ptr<ios::RsdTunnel> open_wifi_tunnel(const std::string& host, std::uint16_t, const ios::rpair::RemotePairRecord&,
                                                 ios::io::Deadline, const ios::io::CancelPtr&) {
  if (!wifi::may_connect(host)) throw Error("ConnectionFailedError", "This run may not reach " + host + ".");
  throw Error("NotImplementedError", "The Wi-Fi tunnel is not in this build yet.");
}

}  // namespace

TunnelSearchParts<ios::RsdTunnel> wifi_search_parts() {
  TunnelSearchParts<ios::RsdTunnel> p;
  p.records = [](const std::string& udid) { return wifi::records(udid); };
  p.remembered = [](const std::string& key) { return wifi::remembered(key); };
  p.remember = [](const std::string& key, const std::string& host) { wifi::remember(key, host); };
  p.forget = [](const std::string& key) { wifi::forget(key); };
  p.browse = [](const wifi::Irks& irks, std::chrono::milliseconds seconds, const std::string& stop_on) {
    return wifi::browse(irks, seconds, stop_on);
  };
  p.mobdev2_hosts = [](std::chrono::milliseconds seconds) { return wifi::mobdev2_hosts(seconds); };
  p.hosts = [](const ios::discovery::Announcement& answer) { return wifi::hosts(answer); };
  p.lan_addresses = [] { return wifi::lan_addresses(); };
  p.open_hosts = [](const std::vector<std::string>& addresses) { return wifi::open_hosts(addresses); };
  p.record = [](const std::string& udid) {
    auto record = ios::rpair::RemotePairRecordStore::defaults().find(udid);
    if (!record) throw Error("FileNotFoundError", "The Wi-Fi pair record of " + udid + " is gone.");
    return *record;
  };
  p.open = open_wifi_tunnel;
  p.listen = wifi::surroundings().listen_time(p.listen);
  return p;
}

std::unique_ptr<ios::RsdTunnel> rsd_for(const std::string& udid, const std::string& link) {
  if (link != "wifi") return ios::RsdTunnel::open_usb(udid);
  auto status = [](const std::string& event, const std::string& message) { emit(event, message); };
  return search_wifi_tunnel(udid, status, wifi_search_parts());
}

}  // namespace zelvor::worker
