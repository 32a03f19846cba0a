#pragma once
// Starts fake_phone_net in a child process and connects to it over loopback TCP: the returned socket
// carries what CoreDeviceProxy carries after TLS.
#include <chrono>
#include <memory>
#include <string>

#include "platform/process.h"

namespace zelvor::fakes {

struct FakePhoneProcessOptions {
  std::string prefix = "fd00:1234:5678:9abc";
  std::uint16_t rsd_port = 58783;
  bool mounted = true;             // false: the instruments service appears only once mount() is called
  std::string refuse_assertion;    // a power-assertion type the phone refuses
  bool legacy_peers = false;       // see FakePhoneNetOptions
  std::uint32_t reset_stream = 0;  // see FakePhoneNetOptions
};

class FakePhoneProcess {
 public:
  explicit FakePhoneProcess(FakePhoneProcessOptions options = {});
  ~FakePhoneProcess();
  // A new connected socket (owned by the caller). Only one connection is served, however late it comes.
  // Waits for the child to listen as long as it runs (`limit` bounds a child that neither listens nor ends).
  int connect(std::chrono::milliseconds limit = std::chrono::minutes(5));
  const std::string& events_path() const { return events_; }
  const std::string& dir() const { return dir_; }
  void mount();
  void kill();

 private:
  std::string dir_, port_file_, events_, mounted_;
  std::unique_ptr<platform::Child> child_;
};

}  // namespace zelvor::fakes
