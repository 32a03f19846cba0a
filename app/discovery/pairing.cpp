/*
 * Finishes Wi-Fi pairing for cabled iPhones and reveals the Developer Mode switch on them.
 * pair_wifi opens a time-limited lockdown connection to each USB phone, hands it to
 * finish_ios_pairing and turns the result or failure into one message. The remote-pairing service
 * comes from a factory in the options, so the pairing step depends only on its small connect and
 * close interface.
 */
#include "app/discovery/pairing.h"

#include "app/discovery/time_limit.h"
#include "ios/rpair/lockdown_service.h"
#include "ios/services/services.h"
#include "platform/error.h"

namespace zelvor::discovery {

namespace {

using ios::lockdown::LockdownClient;

std::string device_name(const LockdownClient& client) {
  return client.all_values().get_string("DeviceName").value_or("iPhone");
}

}  // namespace

std::string wifi_ready(const std::string& name) { return name + ": Wi-Fi ready. You can unplug."; }

std::string wifi_setup_failed(const std::string& name, const std::string& kind) {
  return name + ": Wi-Fi setup failed (" + kind + "). Unlock it and try again.";
}

RemotePairingFactory library_remote_pairing(ios::rpair::RemotePairRecordStore store) {
  // The store is captured by value, so the factory can outlive the caller's copy; the local
  // Service owns the library object and forwards both calls to it.
  return [store](LockdownClient& lockdown, ios::io::Deadline until) -> std::unique_ptr<RemotePairingService> {
    struct Service : RemotePairingService {
      std::unique_ptr<ios::rpair::RemotePairingLockdownService> s;
      void connect(bool autopair) override { s->connect(autopair); }
      void close() noexcept override { s->close(); }
    };
    ios::rpair::RemotePairingOptions o;
    o.store = store;
    o.until = until;
    auto service = std::make_unique<Service>();
    service->s = ios::rpair::RemotePairingLockdownService::create(lockdown, std::move(o));
    return service;
  };
}

// "17.2.1" is cut to "17"; without a dot the whole text is parsed.
int major_version(const std::string& product_version) {
  return ios::lockdown::parse_version(product_version.substr(0, product_version.find('.'))).first;
}

std::string finish_ios_pairing(LockdownClient& lockdown, const std::string& name,
                               const PairingOptions& options) {
  lockdown.set_enable_wifi_connections(true);
  if (major_version(lockdown.product_version()) >= 17) {
    // The deadline starts counting here, so time spent opening lockdown does not use up
    // tunnel_limit.
    auto service = options.remote_pairing(lockdown, ios::io::after(options.tunnel_limit));
    std::exception_ptr failure;
    try {
      service->connect(true);
    } catch (const Error& e) {
      // A new pairing reports success through this exception. Other failures are held back so that
      // close runs on each path before they are rethrown.
      if (e.kind() != Kind::RemotePairingCompletedError) failure = std::current_exception();
    } catch (...) {
      failure = std::current_exception();
    }
    service->close();
    if (failure) std::rethrow_exception(failure);
  }
  return wifi_ready(name);
}

std::vector<std::string> pair_wifi(const PairingOptions& options) {
  std::vector<std::string> messages;
  for (const auto& device : options.list_devices()) {
    if (device.connection_type != ios::usbmux::USB) continue;
    // A failure before the name is read is reported under this default; a later one carries the
    // phone's own name.
    std::string name = "iPhone";
    try {
      auto lockdown = options.lockdown;
      lockdown.cancel = std::make_shared<ios::io::Cancel>();
      lockdown.request_timeout = std::min(lockdown.request_timeout, options.connect_limit);
      std::unique_ptr<LockdownClient> client;
      run_within(options.connect_limit, lockdown.cancel,
                 [&] { client = ios::lockdown::create_using_usbmux(device.serial, "", lockdown); });
      name = device_name(*client);
      messages.push_back(finish_ios_pairing(*client, name, options));
      // Closing our connection cannot fail: it only releases the socket.
    } catch (const Error& e) {
      // A cancellation ends the whole operation, and the messages gathered so far are dropped.
      if (e.kind() == Kind::CancelledError) throw;
      messages.push_back(wifi_setup_failed(name, kind_text(e.kind())));
    } catch (const std::exception& e) {
      messages.push_back(wifi_setup_failed(name, kind_name(e)));
    }
  }
  // Each USB phone leaves exactly one message unless the loop is cancelled, so an empty list means
  // that none was plugged in.
  if (messages.empty()) messages.push_back(PLUG_IN_IPHONE);
  return messages;
}

std::string reveal_developer_mode(const PairingOptions& options) {
  int count = 0;
  for (const auto& device : options.list_devices()) {
    if (device.connection_type != ios::usbmux::USB) continue;
    auto client = ios::lockdown::create_using_usbmux(device.serial, "", options.lockdown);
    if (major_version(client->product_version()) >= 16) {
      ios::services::Amfi(*client).reveal_developer_mode_option_in_ui();
      // Only phones on 16 or later are counted: with just an iOS 15 phone on the cable the answer
      // is DEVMODE_NO_PHONE.
      ++count;
    }
  }
  return count > 0 ? DEVMODE_WHERE : DEVMODE_NO_PHONE;
}

}  // namespace zelvor::discovery
