#pragma once
// One fake usbmuxd with fake iPhones behind it, and lockdown options that keep pair records inside
// a scratch folder. Tests of any layer (ios/, device listing, worker) build on it.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ios/lockdown/lockdown.h"
#include "tests/fakes/lib/ios_fake_phone.h"
#include "tests/fakes/lib/ios_fake_usbmuxd.h"

namespace zelvor::fakes {

// Ready-made phones.
PhoneSpec ios15_phone();
PhoneSpec ios16_phone();  // Developer Mode on
PhoneSpec ios16_developer_mode_off_phone();
PhoneSpec ios17_2_phone();
PhoneSpec ios17_4_phone();
PhoneSpec locked_phone();  // never answers lockdown

class FakeIosRig {
 public:
  // `name`: a scratch folder of its own under the build tree. Sets USBMUXD_SOCKET_ADDRESS for this process.
  explicit FakeIosRig(const std::string& name);
  ~FakeIosRig();

  // Attaches a phone (device ids count from 1). With `trusted`, usbmuxd holds a pair record the phone trusts.
  std::shared_ptr<FakePhone> add_phone(PhoneSpec spec, bool trusted = true,
                                       const std::string& connection_type = "USB");

  // Options for our lockdown client: records only in this rig's folders, fast Trust-dialog polling.
  ios::lockdown::Options options() const;

  const std::string& dir() const { return dir_; }
  FakeUsbmuxd& usbmuxd() { return *mux_; }
  // Environment for a child process: USBMUXD_SOCKET_ADDRESS and HOME (so the data folder is here).
  std::map<std::string, std::string> child_environment() const;

 private:
  std::string dir_;
  std::vector<std::shared_ptr<FakePhone>> phones_;
  std::unique_ptr<FakeUsbmuxd> mux_;
  std::uint32_t next_id_ = 1;
};

}  // namespace zelvor::fakes
