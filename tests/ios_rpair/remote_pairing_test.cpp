// RemotePairing against the fake phone's responder: pairing over the USB lockdown service, then the
// Wi-Fi tunnel by address and record, through TLS-PSK and CDTunnel to the fake phone network process.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>

#include "ios/dtx/instruments.h"
#include "ios/io/trace.h"
#include "ios/lockdown/lockdown.h"
#include "ios/rpair/lockdown_service.h"
#include "ios/rpair/opack.h"
#include "ios/rpair/wifi_tunnel.h"
#include "tests/fakes/lib/failure_kind.h"
#include "tests/fakes/lib/fake_core_device.h"
#include "tests/fakes/lib/fake_phone_net.h"
#include "tests/fakes/lib/fake_phone_process.h"
#include "tests/fakes/lib/fake_remote_pairing.h"
#include "tests/fakes/lib/fake_wifi_phone.h"
#include "tests/fakes/lib/ios_fake_rig.h"
#include "tests/fakes/lib/files.h"
#include "tests/fakes/lib/secret_search.h"
#include "tests/fakes/lib/socket_options.h"

using namespace std::chrono_literals;
using namespace zelvor;
using namespace zelvor::ios;
namespace fs = std::filesystem;
using fakes::kind_of;

namespace {

// The phone without tunnels (pairing only) as most tests here use it.
struct Rig : fakes::FakeWifiPhone {
  explicit Rig(const std::string& name, fakes::RemotePairingPhoneSpec spec = {})
      : FakeWifiPhone(name, 0, {}, std::move(spec)) {}
  rpair::RemotePairingOptions options() const { return pairing_options(); }
};

}  // namespace

TEST(RemotePairingUsb, FirstConnectPairsAndSavesTheRecordThenVerifyAccepts) {
  Rig r("rpair_usb_pair");
  EXPECT_EQ(r.connect_over_usb(), "RemotePairingCompletedError");

  auto record = r.store.find(r.udid());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->peer_identifier, r.pairing.spec().identifier);
  EXPECT_EQ(record->peer_public_key, r.pairing.key().public_key);
  EXPECT_EQ(record->peer_alt_irk, r.pairing.spec().alt_irk);
  EXPECT_EQ(record->remote_unlock_host_key, "fake-remote-unlock-key");
  EXPECT_EQ(r.pairing.trusted_key(record->host_identifier), record->host_public_key);
  EXPECT_EQ(rpair::Ed25519Key::from_seed(record->host_private_key).public_key, record->host_public_key);
  auto path = r.store.path_of(r.udid());
#ifndef _WIN32  // Windows has no POSIX modes: the user's own profile folder keeps it private
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
  // What the phone learnt about this PC.
  rpair::Opack info = rpair::opack_decode(r.pairing.last_host_info());
  ASSERT_TRUE(info.find("accountID") && info.find("accountID")->text());
  EXPECT_EQ(*info.find("accountID")->text(), record->host_identifier);
  EXPECT_EQ(*info.find("name")->text(), "Test PC");
  ASSERT_TRUE(info.find("altIRK") && info.find("altIRK")->data());
  EXPECT_EQ(info.find("altIRK")->data()->size(), 16u);
  auto log = r.pairing.log();
  EXPECT_EQ(log, (std::vector<std::string>{"handshake", "verify refused", "verify failed event", "setup ok",
                                           "unlock key"}));

  // Connected again: the stored record is accepted and nothing new is stored.
  EXPECT_EQ(r.connect_over_usb(), "no failure");
  EXPECT_EQ(r.pairing.count("verify ok"), 1u);
  EXPECT_EQ(r.pairing.count("setup ok"), 1u);
  EXPECT_EQ(r.store.find(r.udid())->host_public_key, record->host_public_key);
  EXPECT_EQ(r.pairing.trusted_hosts(), 1u);
}

TEST(RemotePairingUsb, PhoneThatForgotUsIsPairedAgainUnderTheSameHostIdentifier) {
  Rig r("rpair_usb_repair");
  ASSERT_EQ(r.connect_over_usb(), "RemotePairingCompletedError");
  auto first = *r.store.find(r.udid());
  r.pairing.forget_hosts();
  EXPECT_EQ(r.connect_over_usb(false), "PairingError");  // without automatic pairing: refused
  EXPECT_EQ(r.connect_over_usb(), "RemotePairingCompletedError");
  auto second = *r.store.find(r.udid());
  EXPECT_EQ(second.host_identifier, first.host_identifier);
  EXPECT_NE(second.host_public_key, first.host_public_key);
  EXPECT_EQ(r.pairing.trusted_key(second.host_identifier), second.host_public_key);
  EXPECT_EQ(r.connect_over_usb(), "no failure");
}

TEST(RemotePairingUsb, ARecordWithoutAUsableAltIrkIsPairedAgainUnderTheSameHostIdentifier) {
  struct Case {
    const char* name;
    std::optional<io::Bytes> alt_irk;
  };
  for (const Case& c : {Case{"missing", std::nullopt}, Case{"short", io::Bytes(8, 0xAB)}}) {
    Rig r(std::string("rpair_usb_no_irk_") + c.name);
    ASSERT_EQ(r.connect_over_usb(), "RemotePairingCompletedError") << c.name;
    auto first = *r.store.find(r.udid());
    auto stale = first;
    stale.peer_alt_irk = c.alt_irk;
    r.store.save(r.udid(), stale);
    // Without automatic pairing the record still verifies and stays as it is.
    EXPECT_EQ(r.connect_over_usb(false), "no failure") << c.name;
    EXPECT_EQ(r.store.find(r.udid())->peer_alt_irk, c.alt_irk) << c.name;
    // With it, the record counts as missing: the phone is paired again.
    EXPECT_EQ(r.connect_over_usb(), "RemotePairingCompletedError") << c.name;
    auto second = *r.store.find(r.udid());
    EXPECT_EQ(second.peer_alt_irk, r.pairing.spec().alt_irk) << c.name;
    EXPECT_EQ(second.host_identifier, first.host_identifier) << c.name;
    EXPECT_EQ(r.pairing.count("setup ok"), 2u) << c.name;
    EXPECT_EQ(r.connect_over_usb(), "no failure") << c.name;
    EXPECT_EQ(r.pairing.count("setup ok"), 2u) << c.name;
  }
}

TEST(RemotePairingUsb, APairingWithoutAnAltIrkIsNotSaved) {
  fakes::RemotePairingPhoneSpec spec;
  spec.alt_irk.clear();
  Rig r("rpair_usb_m6_no_irk", spec);
  EXPECT_EQ(r.connect_over_usb(), "PairingError");
  EXPECT_FALSE(r.store.find(r.udid()));
  // The phone did complete its side (it notes that once its M6 is out).
  EXPECT_TRUE(r.pairing.wait_for("setup ok", 1, 10s));
}

TEST(RemotePairingUsb, RefusalsAndPromptsOfThePhone) {
  struct Case {
    const char* name;
    std::function<void(fakes::FakeRemotePairing&)> script;
    fakes::RemotePairingPhoneSpec spec;
    std::string kind;
    bool stored;
  };
  fakes::RemotePairingPhoneSpec other_code;
  other_code.setup_code = "123456";
  std::vector<Case> cases = {
      {"consent", [](auto& p) { p.ask_user_consent(true); }, {}, "RemotePairingCompletedError", true},
      {"denied", [](auto& p) { p.deny_pairing(true); }, {}, "UserDeniedPairingError", false},
      {"other_code", [](auto&) {}, other_code, "PairingError", false},
  };
  for (auto& c : cases) {
    Rig r(std::string("rpair_usb_refusals_") + c.name, c.spec);
    c.script(r.pairing);
    EXPECT_EQ(r.connect_over_usb(), c.kind) << c.name;
    EXPECT_EQ(r.store.find(r.udid()).has_value(), c.stored) << c.name;
  }
}

TEST(RemotePairingUsb, TheLockdownChannelMakesNoTunnels) {
  Rig r("rpair_usb_no_listener");
  ASSERT_EQ(r.connect_over_usb(), "RemotePairingCompletedError");
  auto lockdown = lockdown::create_using_usbmux(r.udid(), "USB", r.rig.options());
  auto service = rpair::RemotePairingLockdownService::create(*lockdown, r.options());
  service->connect(true);
  try {
    service->protocol().create_tcp_listener();
    FAIL() << "a listener over the lockdown channel";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Kind::RemotePairingError);
    EXPECT_STREQ(e.what(), "Tunnel listener creator not set");
  }
}

namespace {

struct WifiPhone : fakes::FakeWifiPhone {
  explicit WifiPhone(const std::string& name, std::size_t tunnels = 1,
                     fakes::RemotePairingPhoneSpec spec = {})
      : FakeWifiPhone(name, tunnels, {}, std::move(spec)) {}
  void pair() { ASSERT_EQ(connect_over_usb(), "RemotePairingCompletedError"); }
};

}  // namespace

TEST(RemotePairingWifi, TunnelByAddressAndRecordReachesTheInstrumentsAndClosesTwice) {
  WifiPhone w("rpair_wifi_tunnel");
  w.pair();
  auto t = w.handle();
  RsdTunnel& rsd = t->open(30s);
  EXPECT_TRUE(t->is_open());
  EXPECT_EQ(rsd.info().udid(), "00008110-000A1B2C3D4E801E");
  EXPECT_TRUE(rsd.info().services.count(DTSERVICEHUB));
  {
    DvtProvider dvt(rsd.connect(DTSERVICEHUB), 10s);
    LocationSimulation sim(dvt);
    sim.set(48.8584, 2.2945);
    EXPECT_TRUE(fakes::wait_for_event(w.nets[0]->events_path(), "simulate 48.858400 2.294500", 20s));
    sim.clear();
    EXPECT_TRUE(fakes::wait_for_event(w.nets[0]->events_path(), "stop", 20s));
  }
  auto log = w.pairing.log();
  EXPECT_EQ(std::vector<std::string>(log.end() - 4, log.end()),
            (std::vector<std::string>{"handshake", "verify ok", "listener", "tunnel"}));
  t->close();
  EXPECT_FALSE(t->is_open());
  EXPECT_TRUE(fakes::wait_for_event(w.nets[0]->events_path(), "tunnel closed", 20s))
      << ::testing::PrintToString(fakes::read_events(w.nets[0]->events_path()));
  t->close();
  EXPECT_EQ(kind_of([&] { t->open(5s); }), "RuntimeError");  // a handle opens once
}

TEST(RemotePairingWifi, APhoneThatSignsInAnotherLayoutPairsAndOpensTheTunnel) {
  // Its M6 signature does not prove its key, so the key is not kept and its pair-verify answer, signed
  // the same unknown way, is not checked.
  fakes::RemotePairingPhoneSpec spec;
  spec.other_signature_layout = true;
  WifiPhone w("rpair_wifi_other_layout", 1, spec);
  w.pair();
  auto record = w.store.find(w.udid());
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->peer_public_key.empty());
  EXPECT_EQ(record->peer_alt_irk, w.pairing.spec().alt_irk);
  auto t = w.handle();
  EXPECT_EQ(t->open(30s).info().udid(), "00008110-000A1B2C3D4E801E");
  auto log = w.pairing.log();
  EXPECT_EQ(std::vector<std::string>(log.end() - 4, log.end()),
            (std::vector<std::string>{"handshake", "verify ok", "listener", "tunnel"}));
  t->close();
}

TEST(RemotePairingWifi, AWrongVerifySignatureForAProvenKeyIsRefusedUnderItsOwnMessage) {
  WifiPhone w("rpair_wifi_wrong_m2", 0);
  w.pair();
  ASSERT_EQ(w.store.find(w.udid())->peer_public_key, w.pairing.key().public_key);
  w.pairing.sign_verify_with_another_key(true);
  auto t = w.handle();
  std::ostringstream printed;
  std::streambuf* before = std::cout.rdbuf(printed.rdbuf());
  std::string kind = kind_of([&] { t->open(20s); });
  std::cout.rdbuf(before);
  EXPECT_EQ(kind, "PairingError");
  EXPECT_NE(
      printed.str().find("Pair-verify: the phone's signature does not match the key it gave at pair-setup."),
      std::string::npos)
      << printed.str();
  EXPECT_EQ(w.pairing.count("verify ok"), 0u);
}

TEST(RemotePairingWifi, BothLinksOfTheTunnelUseKeepalive) {
  // A phone that walks out of range sends no FIN; only keepalive tells the tunnel it is gone. What can be
  // shown here is the settings the system holds for both links; the probes themselves are the system's.
  if (!fakes::can_list_sockets()) GTEST_SKIP() << "this system does not list a process's sockets";
  WifiPhone w("rpair_wifi_keepalive");
  w.pair();
  auto t = w.handle();
  t->open(30s);
  auto listeners = w.pairing.listener_ports();
  ASSERT_EQ(listeners.size(), 1u);
  for (std::uint16_t port : {w.pairing.wifi_port(), listeners[0]}) {
    auto links = fakes::keepalive_of_links_to(port);
    ASSERT_EQ(links.size(), 1u) << port;
    EXPECT_TRUE(links[0].on) << port;
    EXPECT_EQ(links[0].idle_s, 5) << port;
    EXPECT_EQ(links[0].interval_s, 3) << port;
    EXPECT_EQ(links[0].probes, 5) << port;
    EXPECT_EQ(links[0].user_timeout_ms, 20000u) << port;
  }
  t->close();
}

TEST(RemotePairingWifi, TheTraceShowsTheDecryptedExchangeAndNoSecretOfTheRecord) {
  zelvor::testing::TempFolder dir;
  WifiPhone w("rpair_wifi_trace");
  io::start_trace(dir.path(), w.udid());
  w.pair();
  auto t = w.handle();
  t->open(30s);
  t->close();
  io::stop_trace();
  std::string trace = zelvor::testing::read_file(dir / ("ios-trace-" + w.udid() + ".log"));
  for (const char* seen : {"rppairing -> ", "rppairing <- ", "\"setupManualPairing\"",
                           "\"verifyManualPairing\"", "(encrypted) {\"request\":{\"_0\":{\"createListener\"",
                           "\"createRemoteUnlockKey\"", "xpc -> ", "xpc <- "})
    EXPECT_NE(trace.find(seen), std::string::npos) << seen << "\n" << trace;
  auto record = w.store.find(w.udid());
  ASSERT_TRUE(record && record->peer_alt_irk);
  struct Secret {
    const char* name;
    io::Bytes bytes;
  };
  for (const Secret& s : {Secret{"private key", record->host_private_key},
                          Secret{"unlock key", io::Bytes(record->remote_unlock_host_key.begin(),
                                                         record->remote_unlock_host_key.end())},
                          Secret{"altIRK", *record->peer_alt_irk}})
    EXPECT_EQ(fakes::secret_shown(trace, s.bytes), "") << s.name;
}

TEST(RemotePairingWifi, OpeningsThatFailLeaveAClosableHandle) {
  struct Case {
    const char* name;
    std::function<void(WifiPhone&)> script;
    std::string kind;
    std::vector<std::string> tail;  // the phone's last log entries
  };
  std::vector<Case> cases = {
      {"refused",
       [](WifiPhone& w) { w.pairing.refuse_verify(true); },
       "PairingError",
       {"handshake", "verify refused", "verify failed event"}},
      // Another device at the address: it cannot sign with the phone's key; we refuse before M3.
      {"impostor",
       [](WifiPhone& w) { w.pairing.sign_verify_with_another_key(true); },
       "PairingError",
       {"handshake", "verify failed event"}},
      {"no_record", [](WifiPhone& w) { w.store.remove(w.udid()); }, "NotPairedError", {"unlock key"}},
  };
  for (auto& c : cases) {
    WifiPhone w(std::string("rpair_wifi_fail_") + c.name, 0);
    w.pair();
    c.script(w);
    auto t = w.handle();
    std::size_t failed_before = w.pairing.count("verify failed event");
    EXPECT_EQ(kind_of([&] { t->open(20s); }), c.kind) << c.name;
    // The phone saw the host's last message before the test looks.
    if (c.tail.back() == "verify failed event") {
      EXPECT_TRUE(w.pairing.wait_for("verify failed event", failed_before + 1, 10s)) << c.name;
    }
    auto log = w.pairing.log();
    ASSERT_GE(log.size(), c.tail.size()) << c.name;
    EXPECT_EQ(std::vector<std::string>(log.end() - static_cast<long>(c.tail.size()), log.end()), c.tail)
        << c.name;
    EXPECT_FALSE(t->is_open());
    t->close();
    t->close();
  }
  // Nobody listening at the address.
  WifiPhone w("rpair_wifi_fail_nobody", 0);
  w.pair();
  rpair::RemotePairingTunnel t(w.udid(), "127.0.0.1", fakes::Listener::tcp().port(), w.wifi_options());
  EXPECT_EQ(kind_of([&] { t.open(10s); }), "ConnectionFailedError");
  t.close();
}

TEST(RemotePairingWifi, CloseCutsAnOpeningShortAndTheLimitEndsOne) {
  // The phone holds its handshake answer (for two connections that never come).
  WifiPhone w("rpair_wifi_cut", 0);
  w.pair();
  w.pairing.hold_handshakes_until(2, 60s);
  auto t = w.handle();
  auto opening = std::async(std::launch::async, [&] { return kind_of([&] { t->open(60s); }); });
  // Once the opening waits inside the exchange, close it from here.
  ASSERT_TRUE(w.pairing.wait_for("handshake held", 1, 20s));
  t->close(10s);
  ASSERT_EQ(opening.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(opening.get(), "CancelledError");
  t->close();

  // The opening's own limit ends it with a time-out.
  w.pairing.hold_handshakes_until(100, 60s);
  auto late = w.handle();
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(kind_of([&] { late->open(500ms); }), "TimeoutError");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
  late->close();
  late->close();
}

TEST(RemotePairingWifi, SeveralOpeningsRunAtTheSameTime) {
  // Each connection's handshake is answered only once all three have asked: openings one after the other
  // would never get there (the phone hangs up on a held connection after a while).
  constexpr std::size_t N = 3;
  WifiPhone w("rpair_wifi_parallel", N);
  w.pair();
  w.pairing.hold_handshakes_until(N, 60s);
  std::vector<std::unique_ptr<rpair::RemotePairingTunnel>> handles;
  for (std::size_t i = 0; i < N; ++i) handles.push_back(w.handle());
  std::vector<RsdTunnel*> opened(N, nullptr);
  std::vector<std::future<std::string>> openings;
  for (std::size_t i = 0; i < N; ++i)
    openings.push_back(std::async(std::launch::async, [&, i] {
      try {
        opened[i] = &handles[i]->open(90s);
        return opened[i]->info().udid();
      } catch (const Error& e) {
        return std::string(kind_text(e.kind())) + ": " + e.what();
      }
    }));
  for (auto& o : openings) EXPECT_EQ(o.get(), "00008110-000A1B2C3D4E801E");
  EXPECT_EQ(w.pairing.count("tunnel"), N);
  // Each tunnel is its own: with one closed, the others still carry service connections.
  handles[0]->close();
  for (std::size_t i = 1; i < N; ++i) {
    ASSERT_TRUE(opened[i]);
    DvtProvider dvt(opened[i]->connect(DTSERVICEHUB), 10s);
    LocationSimulation(dvt).set(1.0 + static_cast<double>(i), 2.0);
  }
  std::size_t positions = 0;
  for (auto& net : w.nets)
    for (std::size_t i = 1; i < N; ++i)
      if (fakes::wait_for_event(net->events_path(), "simulate " + std::to_string(1 + i) + ".000000 2.000000",
                                0ms))
        ++positions;
  EXPECT_EQ(positions, N - 1);
}
