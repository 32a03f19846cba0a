/*
 * Drives the lockdown client against a fake usbmuxd and fake phones that run inside the test. A
 * rig supplies both, along with options that hold the pair record store and the timeouts, and each
 * test needs its own rig name. Creating a client finds the phone, looks up a pair record, pairs if
 * that is needed and allowed, and starts a session; the tests then compare what the client reports
 * with what the fakes recorded. The later tests take the record store by itself, with its lookup
 * order and its check of identifiers, and the parsing of version numbers.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/fakes/lib/failure_kind.h"
#include "ios/lockdown/lockdown.h"
#include "ios/io/socket_os.h"
#include "ios/usbmux/usbmux.h"
#include "tests/fakes/lib/socket_options.h"
#include "tests/fakes/lib/ios_fake_rig.h"

using namespace std::chrono_literals;
using namespace zelvor;
using namespace zelvor::ios;
using fakes::FakeIosRig;

namespace {
using fakes::kind_of;
}  // namespace

TEST(Lockdown, UsbClientWithAStoredRecordOpensASessionAndReadsValues) {
  FakeIosRig rig("lockdown_usb");
  auto phone = rig.add_phone(fakes::ios16_phone());
  // add_phone trusts this PC unless told otherwise, so a record is already in place and no pairing
  // happens.
  auto client = lockdown::create_using_usbmux(phone->spec().udid, "USB", rig.options());
  EXPECT_TRUE(client->session_active());
  EXPECT_EQ(client->udid(), phone->spec().udid);
  EXPECT_EQ(client->product_version(), "16.7.2");
  // Values only given inside a session.
  EXPECT_EQ(client->all_values().get_string("DeviceName"), "Test iPhone");
  EXPECT_EQ(client->get_value("", "ProductType").view().as_string(), "iPhone14,2");
  EXPECT_EQ(client->developer_mode_status(), true);
  EXPECT_FALSE(phone->wifi_connections_enabled());
  client->set_enable_wifi_connections(true);
  EXPECT_TRUE(phone->wifi_connections_enabled());
  // A missing value is an error of its own kind, not an empty result.
  EXPECT_EQ(kind_of([&] { client->get_value("", "NoSuchKey"); }), "MissingValueError");
  // The client asks what it is talking to before anything else, and everything above ran in a
  // single session.
  EXPECT_EQ(phone->lockdown_requests().front(), "QueryType");
  EXPECT_EQ(phone->sessions_started(), 1);
}

TEST(Lockdown, OwnCopyOfUsbmuxdsRecordKeepsThePhonesWifiMac) {
  FakeIosRig rig("lockdown_own_copy");
  auto phone = rig.add_phone(fakes::ios16_phone());
  auto options = rig.options();
  auto in_mux = rig.usbmuxd().pair_record(phone->spec().udid);
  // This changes only a local copy, so the record has to be put back into usbmuxd on the next
  // line.
  in_mux->remove("WiFiMACAddress");
  rig.usbmuxd().put_pair_record(phone->spec().udid, *in_mux);
  EXPECT_FALSE(options.store.find_own(phone->spec().udid));
  auto client = lockdown::create_using_usbmux(phone->spec().udid, "USB", options);
  auto own = options.store.find_own(phone->spec().udid);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->host_id, in_mux->get_string("HostID"));
  // usbmuxd's record no longer has the address, so it can only have come from the phone during the
  // session.
  EXPECT_EQ(own->wifi_mac_address, phone->spec().wifi_address);
}

TEST(Lockdown, PhoneBeforeIos16HasNoDeveloperModeStatus) {
  FakeIosRig rig("lockdown_ios15");
  auto phone = rig.add_phone(fakes::ios15_phone());
  auto client = lockdown::create_using_usbmux(phone->spec().udid, "", rig.options());
  // Developer Mode came with iOS 16. No value means the phone does not know the setting, which
  // callers must keep apart from false, known but turned off.
  EXPECT_EQ(client->developer_mode_status(), std::nullopt);
}

TEST(Lockdown, StopSessionGoesBackToPlainText) {
  FakeIosRig rig("lockdown_stop");
  auto phone = rig.add_phone(fakes::ios16_phone());
  auto client = lockdown::create_using_usbmux(phone->spec().udid, "USB", rig.options());
  client->stop_session();
  EXPECT_FALSE(client->session_active());
  // QueryType is answered without a session, so a reply here shows that both ends left TLS
  // together and the connection still works.
  EXPECT_EQ(client->query_type(), "com.apple.mobile.lockdown");
  // Changing a setting needs a session, and the client must not open a new one unasked.
  EXPECT_EQ(kind_of([&] { client->set_enable_wifi_connections(true); }), "SessionInactiveError");
}

TEST(Lockdown, NewPhoneIsPairedWithFreshSha256CertificatesAndTheRecordIsKept) {
  FakeIosRig rig("lockdown_pair");
  // Neither side knows the other, and the options are left at their defaults, which allow pairing.
  auto phone = rig.add_phone(fakes::ios16_phone(), /*trusted=*/false);
  auto options = rig.options();
  auto client = lockdown::create_using_usbmux(phone->spec().udid, "USB", options);
  ASSERT_TRUE(client->pair_record());
  const auto& rec = *client->pair_record();
  EXPECT_TRUE(phone->trusts(rec.host_id));
  // The system identifier has to be the one usbmuxd gives out, while the escrow bag comes from the
  // phone's answer to the pairing.
  EXPECT_EQ(rec.system_buid, rig.usbmuxd().buid);
  EXPECT_EQ(rec.escrow_bag, plist::to_bytes("fake-escrow-bag"));
  // The root is in the list too: it must be signed by itself, and the other two by it.
  for (const auto& cert : {rec.root_certificate, rec.host_certificate, rec.device_certificate}) {
    EXPECT_EQ(lockdown::certificate_signature_algorithm(cert), "sha256WithRSAEncryption");
    EXPECT_TRUE(lockdown::certificate_signed_by(cert, rec.root_certificate));
  }
  // Both usbmuxd and our own folder hold it; ours also keeps the phone's Wi-Fi MAC.
  auto own = options.store.find_own(phone->spec().udid);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->host_id, rec.host_id);
  EXPECT_EQ(own->wifi_mac_address, phone->spec().wifi_address);
  auto in_mux = rig.usbmuxd().pair_record(phone->spec().udid);
  ASSERT_TRUE(in_mux);
  EXPECT_EQ(in_mux->get_string("HostID"), rec.host_id);
  // A second pairing never reuses keys.
  auto other = fakes::FakePhone(fakes::ios16_phone()).make_trusted_record("x");
  EXPECT_NE(other.root_private_key, rec.root_private_key);
}

// answers are what the phone replies to successive Pair requests, and then_succeeds says whether
// it accepts after the last one. With a pair_timeout of 0 the first answer is the outcome, even if
// a second try would work. With 20 s the client keeps asking while the dialog is pending, so three
// pending answers end in success, but a refusal ends the wait at once. In the last case the phone
// never accepts, and after 300 ms the pending state is reported.
TEST(Lockdown, TrustDialogStatesAreFailuresOfTheirOwnKind) {
  struct Case {
    std::vector<std::string> answers;
    bool then_succeeds;
    std::chrono::milliseconds pair_timeout;
    std::string outcome;
  } cases[] = {
      {{"PairingDialogResponsePending"}, true, 0ms, "PairingDialogResponsePendingError"},
      {{"UserDeniedPairing"}, true, 0ms, "UserDeniedPairingError"},
      {{"PasswordProtected"}, true, 0ms, "PasswordRequiredError"},
      {{"PairingDialogResponsePending", "PairingDialogResponsePending", "PairingDialogResponsePending"},
       true,
       20s,
       "no failure"},
      {{"PairingDialogResponsePending", "UserDeniedPairing"}, true, 20s, "UserDeniedPairingError"},
      {{"PairingDialogResponsePending"}, false, 300ms, "PairingDialogResponsePendingError"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Every case gets a fresh rig under its own name, so a record saved by one cannot serve the
    // next.
    FakeIosRig rig("lockdown_dialog_" + std::to_string(i++));
    auto spec = fakes::ios16_phone();
    spec.pair_answers = c.answers;
    spec.pair_succeeds_after_answers = c.then_succeeds;
    auto phone = rig.add_phone(spec, false);
    auto options = rig.options();
    options.pair_timeout = c.pair_timeout;
    EXPECT_EQ(kind_of([&] { lockdown::create_using_usbmux(spec.udid, "USB", options); }), c.outcome)
        << c.answers.front() << " x" << c.answers.size();
    // A record is kept only after success; one saved earlier would name an identity the phone does
    // not trust.
    EXPECT_EQ(options.store.find_own(spec.udid).has_value(), c.outcome == "no failure");
  }
}

TEST(Lockdown, PhoneThatForgotUsIsPairedAgainOnlyWhenAllowed) {
  FakeIosRig rig("lockdown_forgot");
  auto phone = rig.add_phone(fakes::ios16_phone());
  // The PC still holds its record, so the client tries a session with it and the phone rejects the
  // host identity.
  phone->forget_all_hosts();
  auto options = rig.options();
  options.autopair = false;
  EXPECT_EQ(kind_of([&] { lockdown::create_using_usbmux(phone->spec().udid, "USB", options); }),
            "InvalidHostIDError");
  // Asked to stay open unpaired: no failure, and the caller pairs on that connection.
  options.stay_unpaired = true;
  auto unpaired = lockdown::create_using_usbmux(phone->spec().udid, "USB", options);
  EXPECT_FALSE(unpaired->session_active());
  unpaired->pair_and_start_session();
  EXPECT_TRUE(phone->trusts(unpaired->pair_record()->host_id));
  // Makes the record saved by the pairing just above stale as well, so the last client starts from
  // a rejected record and has to replace it by itself.
  phone->forget_all_hosts();
  options.stay_unpaired = false;
  options.autopair = true;
  auto client = lockdown::create_using_usbmux(phone->spec().udid, "USB", options);
  EXPECT_TRUE(phone->trusts(client->pair_record()->host_id));
}

TEST(Lockdown, UnpairedClientStaysOpenAndPairsOnItsOwnConnection) {
  FakeIosRig rig("lockdown_stay_unpaired");
  auto spec = fakes::ios16_phone();
  // Each call to pair_and_start_session below uses up one of these answers, so three calls fail
  // and the fourth succeeds.
  spec.pair_answers = {"PasswordProtected", "PairingDialogResponsePending", "PairingDialogResponsePending"};
  auto phone = rig.add_phone(spec, false);
  auto options = rig.options();
  options.autopair = false;
  options.stay_unpaired = true;
  auto client = lockdown::create_using_usbmux(spec.udid, "USB", options);
  EXPECT_FALSE(client->paired());
  // The version can be read without pairing, so a caller can tell which phone it has before the
  // user accepts.
  EXPECT_EQ(client->product_version(), spec.product_version);
  EXPECT_EQ(kind_of([&] { client->pair_and_start_session(); }), "PasswordRequiredError");
  EXPECT_EQ(kind_of([&] { client->pair_and_start_session(); }), "PairingDialogResponsePendingError");
  EXPECT_EQ(kind_of([&] { client->pair_and_start_session(); }), "PairingDialogResponsePendingError");
  EXPECT_FALSE(client->paired());
  client->pair_and_start_session();
  ASSERT_TRUE(client->paired());
  EXPECT_TRUE(client->session_active());
  // Values only a session gives.
  EXPECT_EQ(client->all_values().get_string("DeviceName"), spec.device_name);
  // Every attempt was the same request: one host identity, the one the phone now trusts.
  auto hosts = phone->pair_host_ids();
  // Three refused attempts and the accepted one. A new identity for each try would make the answer
  // to one dialog useless for the next request.
  ASSERT_EQ(hosts.size(), 4u);
  for (const auto& h : hosts) EXPECT_EQ(h, hosts.front());
  EXPECT_TRUE(phone->trusts(hosts.front()));
  EXPECT_TRUE(options.store.find_own(spec.udid).has_value());
  auto messages = rig.usbmuxd().messages();
  // One Connect message for the whole test means that the failed attempts neither dropped nor
  // reopened the connection.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Connect"), 1);
}

TEST(Lockdown, PhoneErrorsMapToTheirKinds) {
  EXPECT_EQ(lockdown::lockdown_error("PasswordProtected", "Pair").kind(), Kind::PasswordRequiredError);
  EXPECT_EQ(lockdown::lockdown_error("PairingDialogResponsePending", "Pair").kind(),
            Kind::PairingDialogResponsePendingError);
  EXPECT_EQ(lockdown::lockdown_error("UserDeniedPairing", "Pair").kind(), Kind::UserDeniedPairingError);
  // An error word without a kind of its own falls back to the general LockdownError.
  EXPECT_EQ(lockdown::lockdown_error("Odd", "Pair").kind(), Kind::LockdownError);
}

TEST(Lockdown, NoRecordAndNoPairingSaysSo) {
  FakeIosRig rig("lockdown_norecord");
  auto phone = rig.add_phone(fakes::ios16_phone(), false);
  auto options = rig.options();
  options.autopair = false;
  // Uses try instead of kind_of because the message is checked along with the kind.
  try {
    lockdown::create_using_usbmux(phone->spec().udid, "USB", options);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Kind::NotPairedError);
    EXPECT_NE(std::string(e.what()).find("no pair record"), std::string::npos);
  }
  auto requests = phone->lockdown_requests();
  // The refusal has to come from the client alone: a Pair request would bring up the trust dialog
  // on the phone although pairing was turned off.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "Pair"), 0);
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "StartSession"), 0);
}

TEST(Lockdown, MissingPhoneAndSilentPhoneFail) {
  FakeIosRig rig("lockdown_missing");
  // This phone accepts the connection but does not answer, which the second check needs. The first
  // asks for another identifier, so having some phone attached must not be enough.
  auto locked = rig.add_phone(fakes::locked_phone());
  EXPECT_EQ(
      kind_of([&] { lockdown::create_using_usbmux("00008030-0000000000000009", "USB", rig.options()); }),
      "DeviceNotFoundError");
  auto options = rig.options();
  // Shortened so that the silent phone fails the test's request quickly instead of after the
  // default wait.
  options.request_timeout = 300ms;
  EXPECT_EQ(kind_of([&] { lockdown::create_using_usbmux(locked->spec().udid, "USB", options); }),
            "TimeoutError");
}

TEST(Lockdown, NetworkClientUsesTheStoredRecordAndReachesServicesOverTcp) {
  FakeIosRig rig("lockdown_mobdev2");
  auto phone = rig.add_phone(fakes::ios16_phone(), false);
  auto options = rig.options();
  std::uint16_t port = phone->listen_wifi();
  const std::string udid = phone->spec().udid;
  // The same default options lead to pairing over USB, but over the network a missing record is an
  // error.
  EXPECT_EQ(kind_of([&] { lockdown::create_using_mobdev2("127.0.0.1", udid, options, port); }),
            "NotPairedError");
  options.store.save(udid, phone->make_trusted_record("BUID"), std::nullopt);
  auto client = lockdown::create_using_mobdev2("127.0.0.1", udid, options, port);
  EXPECT_EQ(client->product_version(), "16.7.2");
  auto amfi = client->start_service("com.apple.amfi.lockdown");
  ASSERT_NE(amfi, nullptr);
  // Lockdown and its services over the network notice a phone that left without closing.
  if (fakes::can_list_sockets()) {
    auto links = fakes::keepalive_of_links_to(port);
    // The service runs on a port of its own, so only the lockdown connection is counted here; the
    // service's socket is checked directly further down.
    ASSERT_EQ(links.size(), 1u);
    EXPECT_TRUE(links[0].on);
    EXPECT_EQ(links[0].idle_s, 5);
    EXPECT_EQ(links[0].interval_s, 3);
    EXPECT_EQ(links[0].probes, 5);
    // The numbers belong together: 5 s of idling and 5 probes 3 s apart make 20 s, the same as the
    // user timeout. Change one and the others need to follow.
    EXPECT_EQ(links[0].user_timeout_ms, 20000u);
  }
  int one = 0;
  socklen_t len = sizeof one;
  // The cast to char* suits Winsock's getsockopt; on POSIX the argument is void* and takes it as
  // well.
  ASSERT_EQ(::getsockopt(amfi->native_fd(), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<char*>(&one), &len),
            0);
  EXPECT_NE(one, 0);
  // The address and port are right, but records are looked up by identifier, so the record of the
  // phone that answers there must not be used for another one.
  EXPECT_EQ(kind_of([&] {
              lockdown::create_using_mobdev2("127.0.0.1", "00008030-0000000000000009", options, port);
            }),
            "NotPairedError");
}

TEST(Lockdown, ServiceTlsUsesTheHostCertificate) {
  FakeIosRig rig("lockdown_service_tls");
  auto spec = fakes::ios16_phone();
  spec.service_ssl = true;
  auto phone = rig.add_phone(spec);
  auto client = lockdown::create_using_usbmux(spec.udid, "USB", rig.options());
  // The stream comes back with TLS already set up from the pair record, so the exchange below is
  // written as it would be on a plain one.
  auto s = client->start_service("com.apple.amfi.lockdown");
  auto req = plist::Plist::dict();
  req.set("action", 0);
  plist::send(*s, req, io::after(20s));
  EXPECT_EQ(plist::receive(*s, io::after(20s)).get_bool("success"), true);
  // This service comes with the developer image, which is not mounted here, so the phone does not
  // know it.
  EXPECT_EQ(kind_of([&] { client->start_service("com.apple.dt.simulatelocation"); }), "InvalidServiceError");
}

// The identifier becomes part of a file name, so its shape is checked before a path is built.
// Accepted are 8 hex digits, a dash and 16 more, or 40 hex digits without a dash. The list of bad
// ones includes a letter O in place of a zero, a missing dash and 41 characters. Both find and
// save must raise an error; a plain "not found" would hide the bad input.
TEST(PairRecords, IdentifiersOfTheWrongShapeNeverTouchTheDisk) {
  FakeIosRig rig("pair_records_shape");
  auto store = rig.options().store;
  for (std::string bad : std::vector<std::string>{"../../etc/passwd", "", "00008030-001A2D3E0C91802E/..",
                                                  "0000803O-001A2D3E0C91802E", "00008030001A2D3E0C91802E",
                                                  std::string(40, 'a') + "b"}) {
    EXPECT_FALSE(lockdown::is_valid_udid(bad)) << bad;
    EXPECT_EQ(kind_of([&] { store.find(bad); }), "ValueError") << bad;
    EXPECT_EQ(kind_of([&] { store.save(bad, lockdown::PairRecord{}, std::nullopt); }), "ValueError") << bad;
  }
  for (std::string good : {"00008030-001A2D3E0C91802E", "0123456789abcdef0123456789ABCDEF01234567"})
    EXPECT_TRUE(lockdown::is_valid_udid(good)) << good;
}

TEST(PairRecords, UsbmuxdFirstThenThePlatformFolderThenOurOwn) {
  FakeIosRig rig("pair_records_order");
  auto phone = std::make_shared<fakes::FakePhone>(fakes::ios16_phone());
  const std::string udid = phone->spec().udid;
  auto store = rig.options().store;
  // Three pairings with different host identities, so the identity that find returns tells which
  // place it came from. They are put in place from the lowest rank to the highest, and each new
  // one must win over those before it.
  auto own = phone->make_trusted_record("B");
  auto platform = phone->make_trusted_record("B");
  auto mux = phone->make_trusted_record("B");
  store.save(udid, own, std::nullopt);
  EXPECT_EQ(store.find(udid)->host_id, own.host_id);
  {
    // The inner scope closes the file, so its contents are on disk before find reads them.
    std::ofstream out(store.platform_folder / (udid + ".plist"));
    out << platform.to_plist().to_xml();
  }
  EXPECT_EQ(store.find(udid)->host_id, platform.host_id);
  rig.usbmuxd().put_pair_record(udid, mux.to_plist());
  EXPECT_EQ(store.find(udid)->host_id, mux.host_id);
  // A broken file is passed over, not fatal.
  store.remove_own(udid);
  std::filesystem::remove(store.platform_folder / (udid + ".plist"));
  rig.usbmuxd().put_pair_record(udid, plist::Plist::dict());
  { std::ofstream(store.own_path(udid)) << "garbage"; }
  // usbmuxd's record is an empty dictionary, the platform file is gone and our own is garbage;
  // with nothing usable left the answer is no record, not an error.
  EXPECT_EQ(store.find(udid), std::nullopt);
}

TEST(PairRecords, OurWifiMacIsKeptWhenUsbmuxdHasTheSamePairing) {
  FakeIosRig rig("pair_records_mac");
  auto phone = std::make_shared<fakes::FakePhone>(fakes::ios16_phone());
  const std::string udid = phone->spec().udid;
  auto store = rig.options().store;
  auto rec = phone->make_trusted_record("B");
  store.save(udid, rec, std::nullopt);
  auto without_mac = rec.to_plist();
  without_mac.remove("WiFiMACAddress");
  // The HostID is unchanged, so both records describe one pairing. find takes usbmuxd's and fills
  // in the address from our copy.
  rig.usbmuxd().put_pair_record(udid, without_mac);
  EXPECT_EQ(store.find(udid)->wifi_mac_address, phone->spec().wifi_address);
}

// A missing minor number counts as 0 and anything after the minor is dropped, so "17.3.1" gives 17
// and 3. The bad texts cover what a lenient number parser would let through, such as signs,
// exponents and empty parts.
TEST(Version, ParsesMajorAndMinor) {
  struct Case {
    std::string text;
    std::pair<int, int> parsed;
  } good[] = {
      {"17", {17, 0}}, {"17.3.1", {17, 3}}, {"17.4", {17, 4}}, {"16.7.2", {16, 7}}, {"9.3.5", {9, 3}}};
  for (const auto& c : good) EXPECT_EQ(lockdown::parse_version(c.text), c.parsed) << c.text;
  for (std::string bad : {"", "x", "17.x", "17..1", "+17.1", "17.-1", "1e2"})
    EXPECT_EQ(kind_of([&] { lockdown::parse_version(bad); }), "ValueError") << bad;
}
