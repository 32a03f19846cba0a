// The search for iPhones on iOS 16 and older, step by step, with fake phones answering lockdown on
// loopback; the Bonjour and scan steps are fed their results.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "tests/fakes/lib/failure_kind.h"
#include "tests/fakes/lib/ios_fake_rig.h"
#include "wifi/address_cache.h"
#include "wifi/old_search.h"

using namespace std::chrono_literals;
using namespace zelvor;
using fakes::failure_of;
using fakes::FakeIosRig;

namespace {

// Collects the texts of a search's status events and fails the test on an event of another name.
// The function from emit() keeps a pointer to this object, so the object must live until the
// search returns.
struct Events {
  std::vector<std::string> statuses;
  wifi::Emit emit() {
    return [this](const std::string& event, const std::string& message) {
      EXPECT_EQ(event, "status");
      statuses.push_back(message);
    };
  }
};

// A search over fake phones: each address text of `ports` leads to a fake phone's lockdown port on
// 127.0.0.1; any other address refuses. The cache is a file of the rig.
struct Rig {
  // The cache path is built from `fake.dir()`, so `fake` has to stay declared before `cache`:
  // members are initialised in the order of declaration, not of this list.
  explicit Rig(const std::string& name) : fake(name), cache(fake.dir() + "/wifi_hosts.json") {}

  // The returned functions hold a pointer to this rig, which must outlive every search using them.
  // All but `open` log to `calls` before doing their work, so a step that then throws still shows
  // up and the tests can compare the exact order of steps. Values such as `heard` and `lan` are
  // read when a step runs, not when parts() is called.
  wifi::FindParts parts() {
    wifi::FindParts p;
    p.remembered = [this](const std::string& k) {
      calls.push_back("remembered " + k);
      return wifi::remembered(cache, k);
    };
    p.remember = [this](const std::string& k, const std::string& h) {
      calls.push_back("remember " + k + " " + h);
      wifi::remember(cache, k, h);
    };
    p.forget = [this](const std::string& k) {
      calls.push_back("forget " + k);
      wifi::forget(cache, k);
    };
    p.mobdev2_hosts = [this](std::chrono::milliseconds seconds, const ios::io::CancelPtr&) {
      calls.push_back("bonjour " + std::to_string(seconds.count()));
      if (bonjour_fails) throw Error(Kind::OSError, "no socket");
      return heard;
    };
    p.lan_addresses = [this] {
      calls.push_back("lan");
      return lan;
    };
    p.open_hosts = [this](const std::vector<std::string>& addresses, std::uint16_t port,
                          const ios::io::CancelPtr&) {
      // Only the number of addresses is logged. What the probe finds is `open` as the test set it,
      // whatever was passed in.
      calls.push_back("probe " + std::to_string(addresses.size()) + " on " + std::to_string(port));
      return open;
    };
    p.open = [this](const std::string& host, const std::string& udid, ios::io::Deadline deadline,
                    const ios::io::CancelPtr& cancel) {
      {
        // The lock lets opens on several threads record their host, and it is released before
        // connecting so that a slow handshake doesn't hold up the others.
        std::lock_guard lock(m);
        opened.push_back(host);
      }
      auto it = ports.find(host);
      if (it == ports.end()) throw Error(Kind::ConnectionRefusedError, "[Errno 111] Connect call failed");
      auto o = fake.options();
      o.cancel = cancel;
      // The deadline is a point in time while the option wants a duration, so the time still left
      // is worked out at the moment of opening.
      o.request_timeout =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ios::io::Clock::now());
      return ios::lockdown::create_using_mobdev2("127.0.0.1", udid, o, it->second);
    };
    // Appears in `calls` as "bonjour 8000", so changing it breaks the expected step lists.
    p.listen = 8000ms;
    // Long enough for a loaded machine: a fake phone's TLS session can take seconds there, and no test
    // here waits a limit out.
    p.saved_limit = 20s;
    p.limit = 20s;
    return p;
  }

  // A phone reachable under the address text `host`.
  std::shared_ptr<fakes::FakePhone> phone(const std::string& host,
                                          fakes::PhoneSpec spec = fakes::ios16_phone()) {
    auto p = fake.add_phone(spec, true, "Network");
    ports[host] = p->listen_wifi();
    return p;
  }

  FakeIosRig fake;
  std::filesystem::path cache;
  std::map<std::string, std::uint16_t> ports;
  std::vector<std::string> heard, open;
  wifi::LanAddresses lan;
  bool bonjour_fails = false;
  std::vector<std::string> calls;
  std::mutex m;
  std::vector<std::string> opened;
};

// The same udid as the default spec of Rig::phone(), so a phone added without a spec is the one
// searched for.
const std::string UDID = fakes::ios16_phone().udid;

}  // namespace

// With no saved address there is no "Trying the last known address..." status. The probe step
// still runs with zero addresses, and an empty network list reads "no private network" in the
// failure.
TEST(Find, NothingAnywhere) {
  Rig rig("find_nothing");
  Events ev;
  EXPECT_EQ(
      failure_of([&] { wifi::find(UDID, ev.emit(), rig.parts()); }),
      "RuntimeError: Could not reach the phone. Bonjour heard 0 address(es); 0 device(s) on no private "
      "network "
      "had the phone service port open and none accepted this phone's pairing. Unlock the phone, keep the "
      "screen on, same Wi-Fi as this PC.");
  EXPECT_EQ(ev.statuses, (std::vector<std::string>{"Listening for the phone on Wi-Fi...",
                                                   "Searching your network for the phone..."}));
  EXPECT_EQ(rig.calls, (std::vector<std::string>{"remembered " + UDID + ":sync", "bonjour 8000", "lan",
                                                 "probe 0 on 62078"}));
  EXPECT_TRUE(rig.opened.empty());
  // Nothing was opened, so nothing was remembered, and the search must not leave an empty cache
  // file behind.
  EXPECT_FALSE(std::filesystem::exists(rig.cache));
}

// A saved address that opens ends the search: neither "bonjour" nor "lan" is in the calls. The
// address is written again on success, and only under the key with the ":sync" ending.
TEST(Find, TheLastKnownAddressOpens) {
  Rig rig("find_cached");
  rig.phone("127.0.0.44");
  wifi::remember(rig.cache, UDID + ":sync", "127.0.0.44");
  wifi::remember(rig.cache, UDID, "127.0.0.99");  // the other search's entry is not this one's
  Events ev;
  auto client = wifi::find(UDID, ev.emit(), rig.parts());
  ASSERT_TRUE(client);
  EXPECT_EQ(client->udid(), UDID);
  EXPECT_EQ(ev.statuses, (std::vector<std::string>{"Trying the last known address..."}));
  EXPECT_EQ(rig.calls, (std::vector<std::string>{"remembered " + UDID + ":sync",
                                                 "remember " + UDID + ":sync 127.0.0.44"}));
  EXPECT_EQ(wifi::remembered(rig.cache, UDID + ":sync"), "127.0.0.44");
  EXPECT_EQ(wifi::remembered(rig.cache, UDID), "127.0.0.99");
}

// Address .51 is saved but has no port in the rig, so it is refused and forgotten. Bonjour then
// hears .51 and .52; .51 is skipped as already tried, .52 opens and takes its place in the cache.
TEST(Find, AFailedLastAddressIsForgottenAndNotTriedAgain) {
  Rig rig("find_cached_fails");
  auto phone = rig.phone("127.0.0.52");
  wifi::remember(rig.cache, UDID + ":sync", "127.0.0.51");
  rig.heard = {"127.0.0.51", "127.0.0.52"};
  Events ev;
  auto client = wifi::find(UDID, ev.emit(), rig.parts());
  ASSERT_TRUE(client);
  EXPECT_EQ(ev.statuses, (std::vector<std::string>{"Trying the last known address...",
                                                   "Listening for the phone on Wi-Fi..."}));
  // Forgotten before Bonjour listened; tried once only.
  EXPECT_EQ(rig.calls, (std::vector<std::string>{"remembered " + UDID + ":sync", "forget " + UDID + ":sync",
                                                 "bonjour 8000", "remember " + UDID + ":sync 127.0.0.52"}));
  EXPECT_EQ(std::count(rig.opened.begin(), rig.opened.end(), "127.0.0.51"), 1);
  EXPECT_EQ(wifi::remembered(rig.cache, UDID + ":sync"), "127.0.0.52");
}

// Address .61 fails from the cache, .62 from Bonjour, and .63, .64 and .65 from the scan, five
// failures in all. The sentence still says 2 heard and 4 open, because it counts the full lists,
// including addresses skipped as already tried.
TEST(Find, FailureSentenceCountsWholeListsAndShowsFourFailures) {
  Rig rig("find_failures");
  wifi::remember(rig.cache, UDID + ":sync", "127.0.0.61");
  rig.heard = {"127.0.0.61", "127.0.0.62"};
  rig.lan.addresses = {"127.0.0.61", "127.0.0.62", "127.0.0.63", "127.0.0.64", "127.0.0.65"};
  rig.lan.networks = {"192.168.1.0/24", "10.0.4.0/23"};
  rig.open = {"127.0.0.62", "127.0.0.63", "127.0.0.64", "127.0.0.65"};
  // A phone that is not this one refuses the pairing.
  auto stranger = fakes::ios15_phone();
  rig.phone("127.0.0.64", stranger);
  Events ev;
  std::string failure = failure_of([&] { wifi::find(UDID, ev.emit(), rig.parts()); });
  // rfind with position 0 matches only at the start of the text. The check stops after the first
  // failure, so the order of the later ones is left open.
  EXPECT_EQ(
      failure.rfind("RuntimeError: Could not reach the phone. Bonjour heard 2 address(es); 4 device(s) on "
                    "192.168.1.0/24, 10.0.4.0/23 had the phone service port open and none accepted this "
                    "phone's pairing (127.0.0.61: ConnectionRefusedError | ",
                    0),
      0u)
      << failure;
  EXPECT_EQ(std::count(failure.begin(), failure.end(), '|'), 3) << failure;  // five failures, four shown
  EXPECT_NE(failure.find(")."), std::string::npos);
  // One status each for the saved address, Bonjour and the scan.
  EXPECT_EQ(ev.statuses.size(), 3u);
  EXPECT_FALSE(wifi::remembered(rig.cache, UDID + ":sync"));
}

TEST(Find, BonjourFailsAndTheScanStillRuns) {
  Rig rig("find_bonjour_fails");
  rig.bonjour_fails = true;
  rig.phone("127.0.0.72");
  rig.lan.addresses = {"127.0.0.71", "127.0.0.72"};
  rig.lan.networks = {"127.0.0.0/24"};
  // Address .71 is on the network but not among the open ones, so only .72 is left to try.
  rig.open = {"127.0.0.72"};
  Events ev;
  auto client = wifi::find(UDID, ev.emit(), rig.parts());
  ASSERT_TRUE(client);
  EXPECT_EQ(wifi::remembered(rig.cache, UDID + ":sync"), "127.0.0.72");
  // Without a phone behind the scan, the failure names the Bonjour step first.
  Rig empty("find_bonjour_fails_2");
  empty.bonjour_fails = true;
  std::string failure = failure_of([&] { wifi::find(UDID, ev.emit(), empty.parts()); });
  EXPECT_NE(failure.find("Bonjour heard 0 address(es)"), std::string::npos);
  EXPECT_NE(failure.find("(Bonjour: OSError)."), std::string::npos) << failure;
}

// The host alone is 81 characters and the whole entry 105, so the cut at 80 drops the host's last
// letter and the error name with it. The closing bracket straight after the entry proves that
// nothing more follows.
TEST(Find, LongFailureTextsAreCutTo80Characters) {
  Rig rig("find_cut");
  std::string host = "fe80::1c2a:3bff:fe4d:5e6f%Local Area Connection* 12 with a very long adapter name";
  rig.heard = {host};
  std::string failure = failure_of([&] { wifi::find(UDID, Events().emit(), rig.parts()); });
  std::string entry = (host + ": ConnectionRefusedError").substr(0, 80);
  EXPECT_NE(failure.find("(" + entry + ")."), std::string::npos) << failure;
}

TEST(Find, CancellationEndsTheSearch) {
  Rig rig("find_cancel");
  auto locked = fakes::locked_phone();
  // Given the wanted udid, so the phone differs from the one searched for only in being locked.
  locked.udid = UDID;
  rig.phone("127.0.0.81", locked);  // accepts and never answers
  rig.heard = {"127.0.0.81"};
  auto parts = rig.parts();
  // Well above the 30 s checked below, so a search that ignored the cancel and waited its limit
  // out would fail the test.
  parts.limit = 60s;
  auto cancel = std::make_shared<ios::io::Cancel>();
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    cancel->cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of([&] { wifi::find(UDID, Events().emit(), parts, cancel); }).rfind("CancelledError", 0),
            0u);
  // Joined before the thread object goes out of scope, since destroying a std::thread that is
  // still joinable ends the whole program.
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_FALSE(wifi::remembered(rig.cache, UDID + ":sync"));
}
