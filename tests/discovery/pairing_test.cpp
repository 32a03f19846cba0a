// Wi-Fi pairing and Developer Mode against fake iPhones behind a fake usbmuxd.
#include <gtest/gtest.h>

#include <optional>

#include <mutex>

#include "app/discovery/pairing.h"
#include "ios/rpair/lockdown_service.h"
#include "platform/error.h"
#include "tests/fakes/lib/failure_kind.h"
#include "tests/fakes/lib/fake_remote_pairing.h"
#include "tests/fakes/lib/ios_fake_rig.h"

using namespace std::chrono_literals;
using namespace zelvor;
using namespace zelvor::discovery;
using fakes::FakeIosRig;
using fakes::kind_of;

namespace {

// A remote-pairing service that records what it is asked and ends its connect as told.
struct FakeRemotePairing {
  std::optional<Kind> connect_fails_with;  // none: success
  // Guards calls on writing; the tests read it directly once the pairing call has returned.
  std::mutex m;
  std::vector<std::string> calls;

  void add(const std::string& c) {
    std::lock_guard lock(m);
    calls.push_back(c);
  }

  // The factory holds a pointer to this object, so the object must outlive the options it is put
  // in.
  RemotePairingFactory factory() {
    return [this](ios::lockdown::LockdownClient& lockdown, ios::io::Deadline until) {
      struct Service : RemotePairingService {
        FakeRemotePairing* owner;
        void connect(bool autopair) override {
          // Recorded before the throw, so a failed connect is in calls too.
          owner->add(std::string("connect ") + (autopair ? "autopair" : "no autopair"));
          if (owner->connect_fails_with) throw Error(*owner->connect_fails_with, "scripted");
        }
        void close() noexcept override { owner->add("close"); }
      };
      // The deadline was set a moment before this runs, so less than 60 s is left. The test is for
      // more than 50: with 58 s left the text is " within 60 s", with 30 s left " short".
      add("create " + lockdown.udid() + (until > ios::io::after(50s) ? " within 60 s" : " short"));
      auto s = std::make_unique<Service>();
      s->owner = this;
      return s;
    };
  }
};

PairingOptions options_for(const FakeIosRig& rig, FakeRemotePairing* remote = nullptr) {
  PairingOptions o;
  o.lockdown = rig.options();
  // Without a fake the factory stays at its default; a test can then set its own.
  if (remote) o.remote_pairing = remote->factory();
  return o;
}

fakes::PhoneSpec phone(const std::string& udid, const std::string& version, const std::string& name) {
  fakes::PhoneSpec s;
  s.udid = udid;
  s.product_version = version;
  s.device_name = name;
  // iOS 15 has no Developer Mode, so a version such as "15.7.9" clears the value, while "16.7.2"
  // keeps the default of PhoneSpec.
  if (version.rfind("15", 0) == 0) s.developer_mode = std::nullopt;
  return s;
}

}  // namespace

TEST(FinishPairing, Ios16OnlyTurnsOnWifiConnections) {
  FakeIosRig rig("pairing_finish16");
  auto p = rig.add_phone(fakes::ios16_phone());
  FakeRemotePairing remote;
  auto o = options_for(rig, &remote);
  auto client = ios::lockdown::create_using_usbmux(p->spec().udid, "", o.lockdown);
  // The message uses the name passed in, not the one the phone reports.
  EXPECT_EQ(finish_ios_pairing(*client, "Anna's iPhone", o), "Anna's iPhone: Wi-Fi ready. You can unplug.");
  EXPECT_TRUE(p->wifi_connections_enabled());
  EXPECT_TRUE(remote.calls.empty()) << "no tunnel pairing before iOS 17";
}

TEST(FinishPairing, Ios17PairsTheTunnelAndAlwaysClosesTheService) {
  // RemotePairingCompletedError is expected to count as success, because the phone ends a finished
  // pairing that way; the other two kinds have to reach the caller.
  struct Case {
    std::optional<Kind> connect_fails_with;
    std::string outcome;
  } cases[] = {
      {std::nullopt, "no failure"},
      {Kind::RemotePairingCompletedError, "no failure"},
      {Kind::UserDeniedPairingError, "UserDeniedPairingError"},
      {Kind::TimeoutError, "TimeoutError"},
  };
  FakeIosRig rig("pairing_finish17");
  auto p = rig.add_phone(fakes::ios17_4_phone());
  for (const auto& c : cases) {
    // A fresh fake for each case, so calls holds only that case's steps; the phone is shared.
    FakeRemotePairing remote;
    remote.connect_fails_with = c.connect_fails_with;
    auto o = options_for(rig, &remote);
    auto client = ios::lockdown::create_using_usbmux(p->spec().udid, "", o.lockdown);
    std::string message;
    EXPECT_EQ(kind_of([&] { message = finish_ios_pairing(*client, "X", o); }), c.outcome) << c.outcome;
    if (c.outcome == "no failure") {
      EXPECT_EQ(message, "X: Wi-Fi ready. You can unplug.");
    }
    // The whole sequence is compared: one service, one connect, and close at the end even when
    // connect threw.
    EXPECT_EQ(remote.calls, (std::vector<std::string>{"create " + p->spec().udid + " within 60 s",
                                                      "connect autopair", "close"}))
        << c.outcome;
    EXPECT_TRUE(p->wifi_connections_enabled());
  }
}

TEST(FinishPairing, Ios17PairsTheTunnelThroughTheLibrarysRemotePairingService) {
  FakeIosRig rig("pairing_rpair");
  auto spec = fakes::ios17_4_phone();
  auto p = rig.add_phone(spec);
  fakes::RemotePairingPhoneSpec rspec;
  rspec.udid = spec.udid;
  // Not the recorder above but a responder that speaks the pairing protocol itself, so the
  // library's own client is tested. Its udid matches the phone's, because the record is looked up
  // by it.
  fakes::FakeRemotePairing responder(rspec);
  p->add_tls_service(ios::rpair::REMOTE_PAIRING_LOCKDOWN_SERVICE,
                     [&](ios::io::StreamPtr s) { responder.serve_lockdown(std::move(s)); });
  auto o = options_for(rig);
  ios::rpair::RemotePairRecordStore store{rig.dir() + "/home/.brimsel/lockdown"};
  o.remote_pairing = library_remote_pairing(store);

  // First time: a new pairing, which the phone ends by hanging up; that counts as done.
  EXPECT_EQ(pair_wifi(o), std::vector<std::string>{"Test iPhone: Wi-Fi ready. You can unplug."});
  auto record = store.find(spec.udid);
  // The record is dereferenced next, so the test stops here if pairing stored nothing.
  ASSERT_TRUE(record);
  EXPECT_EQ(record->peer_alt_irk, rspec.alt_irk) << "the record can match the phone's announcements";
  EXPECT_TRUE(p->wifi_connections_enabled());
  // Again: the stored pairing is confirmed and kept.
  EXPECT_EQ(pair_wifi(o), std::vector<std::string>{"Test iPhone: Wi-Fi ready. You can unplug."});
  // Two runs, but one setup: the second run went through verify.
  EXPECT_EQ(responder.count("setup ok"), 1u);
  EXPECT_EQ(responder.count("verify ok"), 1u);
  // The same host key shows that the second run did not replace the record.
  EXPECT_EQ(store.find(spec.udid)->host_public_key, record->host_public_key);

  // A phone that refuses the tunnel pairing: its failure message names the kind.
  responder.forget_hosts();
  responder.deny_pairing(true);
  EXPECT_EQ(pair_wifi(o),
            std::vector<std::string>{
                "Test iPhone: Wi-Fi setup failed (UserDeniedPairingError). Unlock it and try again."});
}

TEST(PairWifi, TwoPhonesTheSecondLockedGiveOneMessageEach) {
  FakeIosRig rig("pairing_two");
  auto first = rig.add_phone(phone("00008030-0000000000000001", "16.7.2", "Anna's iPhone"));
  auto locked = phone("00008030-0000000000000002", "17.4.1", "Ben's iPhone");
  // The phone answers the pairing request with PasswordProtected and does not give in afterwards,
  // so its name is never read: the message says "iPhone" and not "Ben's iPhone".
  locked.pair_answers = {"PasswordProtected"};
  locked.pair_succeeds_after_answers = false;
  auto second = rig.add_phone(locked, false);
  FakeRemotePairing remote;
  auto o = options_for(rig, &remote);
  EXPECT_EQ(pair_wifi(o), (std::vector<std::string>{
                              "Anna's iPhone: Wi-Fi ready. You can unplug.",
                              "iPhone: Wi-Fi setup failed (PasswordRequiredError). Unlock it and try again.",
                          }));
  EXPECT_TRUE(first->wifi_connections_enabled());
  EXPECT_FALSE(second->wifi_connections_enabled());
}

TEST(PairWifi, FailuresOfOnePhoneCarryTheirKindAndName) {
  FakeIosRig rig("pairing_failures");
  // A phone that never answers: the name is still "iPhone" when the time limit passes.
  auto silent = fakes::locked_phone();
  rig.add_phone(silent);
  // An iOS 17 phone whose tunnel pairing fails after its name was read.
  rig.add_phone(phone("00008030-0000000000000003", "17.4.1", "Cleo's iPhone"));
  FakeRemotePairing remote;
  remote.connect_fails_with = Kind::PairingError;
  auto o = options_for(rig, &remote);
  o.connect_limit = 6s;  // long enough for Cleo's phone on a loaded machine; the silent one waits it out
  // One line for each phone, in the order they were added: a failure becomes text and the next
  // phone is still handled.
  EXPECT_EQ(pair_wifi(o), (std::vector<std::string>{
                              "iPhone: Wi-Fi setup failed (TimeoutError). Unlock it and try again.",
                              "Cleo's iPhone: Wi-Fi setup failed (PairingError). Unlock it and try again.",
                          }));
}

TEST(PairWifi, NoIphoneOnTheCable) {
  FakeIosRig rig("pairing_none");
  auto o = options_for(rig);
  EXPECT_EQ(pair_wifi(o), std::vector<std::string>{PLUG_IN_IPHONE});
  // A phone reached over the network does not count as plugged in, so the answer stays the same
  // and its setting is not touched.
  auto net = rig.add_phone(fakes::ios16_phone(), true, "Network");
  EXPECT_EQ(pair_wifi(o), std::vector<std::string>{PLUG_IN_IPHONE});
  EXPECT_FALSE(net->wifi_connections_enabled());
  // Without Apple's service the operation itself fails.
  o.list_devices = []() -> std::vector<ios::usbmux::Device> {
    throw Error(Kind::ConnectionFailedError, "no usbmuxd");
  };
  // Failing to list phones is thrown to the caller; only failures of a single phone become
  // messages.
  EXPECT_EQ(kind_of([&] { pair_wifi(o); }), "ConnectionFailedError");
}

TEST(DeveloperMode, OnlyPhonesWithIos16OrLaterAreAsked) {
  FakeIosRig rig("pairing_devmode15");
  auto old = rig.add_phone(fakes::ios15_phone());
  auto o = options_for(rig);
  EXPECT_EQ(reveal_developer_mode(o), DEVMODE_NO_PHONE);
  EXPECT_TRUE(old->amfi_actions().empty());
  auto off = rig.add_phone(fakes::ios16_developer_mode_off_phone());
  EXPECT_EQ(reveal_developer_mode(o), DEVMODE_WHERE);
  // One request with action 0, so the phone is asked once.
  EXPECT_EQ(off->amfi_actions(), std::vector<std::uint64_t>{0});
  EXPECT_TRUE(old->amfi_actions().empty());
}

TEST(DeveloperMode, APhoneThatCannotBeReachedFailsTheWholeAction) {
  FakeIosRig rig("pairing_devmode_fail");
  auto first = rig.add_phone(fakes::ios16_phone());
  rig.add_phone(fakes::locked_phone());
  auto o = options_for(rig);
  o.lockdown.request_timeout = 6s;  // long enough for the first phone on a loaded machine
  // Unlike in pair_wifi, the error of one unreachable phone is thrown and not turned into a
  // message; a phone handled before it keeps what was done.
  EXPECT_EQ(kind_of([&] { reveal_developer_mode(o); }), "TimeoutError");
  // The first phone's switch was shown all the same.
  EXPECT_EQ(first->amfi_actions(), std::vector<std::uint64_t>{0});
}
