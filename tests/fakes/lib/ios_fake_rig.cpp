#include "tests/fakes/lib/ios_fake_rig.h"

#include <cstdlib>
#include <filesystem>

namespace zelvor::fakes {

PhoneSpec ios15_phone() {
  PhoneSpec s;
  s.udid = "00008101-000A1B2C3D4E5F60";
  s.product_version = "15.7.9";
  s.build_version = "19H365";
  s.product_type = "iPhone13,2";
  s.developer_mode = std::nullopt;
  return s;
}
PhoneSpec ios16_phone() { return PhoneSpec{}; }
PhoneSpec ios16_developer_mode_off_phone() {
  PhoneSpec s;
  s.udid = "00008110-0011223344556677";
  s.developer_mode = false;
  return s;
}
PhoneSpec ios17_2_phone() {
  PhoneSpec s;
  s.udid = "00008120-0099887766554433";
  s.product_version = "17.2";
  s.build_version = "21C62";
  return s;
}
PhoneSpec ios17_4_phone() {
  PhoneSpec s;
  s.udid = "00008110-001C35E40E38801E";
  s.product_version = "17.4.1";
  s.build_version = "21E236";
  return s;
}
PhoneSpec locked_phone() {
  PhoneSpec s;
  s.udid = "00008030-00AABBCCDDEEFF00";
  s.unresponsive = true;
  return s;
}

FakeIosRig::FakeIosRig(const std::string& name) : dir_(scratch_dir(name)) {
  std::filesystem::create_directories(dir_ + "/home/.brimsel/lockdown");
  std::filesystem::create_directories(dir_ + "/platform");
#ifdef _WIN32
  // Apple's service listens on loopback TCP there; so does the fake.
  mux_ = std::make_unique<FakeUsbmuxd>();
#else
  // A UNIX socket as usbmuxd's (and one that go-ios, which takes only a socket path, can use too).
  mux_ = std::make_unique<FakeUsbmuxd>(dir_ + "/mux.sock");
#endif
  mux_->use();
}

FakeIosRig::~FakeIosRig() {
  mux_.reset();  // ends every connection before the phones go
  phones_.clear();
}

std::shared_ptr<FakePhone> FakeIosRig::add_phone(PhoneSpec spec, bool trusted,
                                                 const std::string& connection_type) {
  auto phone = std::make_shared<FakePhone>(spec);
  if (trusted) mux_->put_pair_record(spec.udid, phone->make_trusted_record(mux_->buid).to_plist());
  mux_->attach(next_id_++, spec.udid, phone, connection_type);
  phones_.push_back(phone);
  return phone;
}

ios::lockdown::Options FakeIosRig::options() const {
  ios::lockdown::Options o;
  o.store.own_folder = dir_ + "/home/.brimsel/lockdown";
  o.store.platform_folder = dir_ + "/platform";
  o.pair_retry_interval = std::chrono::milliseconds(20);
  return o;
}

std::map<std::string, std::string> FakeIosRig::child_environment() const {
  // The home folder is HOME on POSIX and USERPROFILE on Windows.
  return {
      {"USBMUXD_SOCKET_ADDRESS", mux_->address()}, {"HOME", dir_ + "/home"}, {"USERPROFILE", dir_ + "/home"}};
}

}  // namespace zelvor::fakes
