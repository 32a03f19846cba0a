// The Wi-Fi tunnel search with fake openings: order of the steps and their status events, addresses tried
// once per port across steps, six at a time, the first tunnel wins and the others are closed, a failed
// remembered address forgotten, and the failure sentences word for word.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>

#include "worker/wifi_search.h"

using namespace std::chrono_literals;
using namespace zelvor;
using worker::TunnelSearchParts;

namespace {

const std::string UDID = "00008110-001C35E40E38801E";

struct Log {
  // Guards all the fields below, since openings run on several threads. It is not recursive, so
  // add must not be called by code that already holds it.
  std::mutex m;
  std::vector<std::string> calls, statuses, closed, opened;
  int running = 0, most = 0;
  void add(std::vector<std::string>& to, const std::string& what) {
    std::lock_guard lock(m);
    to.push_back(what);
  }
};

struct FakeTunnel {
  std::string name;
  Log* log = nullptr;
  // Being destroyed is how a fake tunnel is closed, so the closed list shows which tunnels the
  // search dropped. The log pointer must stay valid for the tunnel's life; the tests declare the
  // tunnel after its Search, so it goes first.
  ~FakeTunnel() {
    if (log) log->add(log->closed, name);
  }
};

// How each "host:port" behaves; anything else refuses at once.
struct Behaviour {
  // Read in order by the fake opening: wait for once, then for after (or 60 s when hangs is set),
  // then open or throw kind with message. Thus {0ms, true} opens at once and {0ms, false, true}
  // blocks until it is cancelled.
  std::chrono::milliseconds after{0};
  bool opens = false;
  bool hangs = false;
  Kind kind = Kind::ConnectionRefusedError;
  std::string message = "[Errno 111] Connect call failed";
  // When set, the opening first waits (until cancelled) for this to hold of the log; `after` counts from
  // then.
  std::function<bool(const Log&)> once;
};

struct Search {
  Log log;
  std::map<std::string, Behaviour> plan;
  // One key for the phone and no old pairing, so by default a search gets past the pairing check.
  wifi::PairingRecords records{{{UDID, ios::io::Bytes(16, 1)}}, {}};
  std::optional<std::string> saved;
  std::uint16_t saved_port = wifi::PORT;
  wifi::BrowseResult found;
  std::vector<std::string> sync_hosts;
  std::exception_ptr browse_fails, sync_fails, record_fails;
  wifi::LanAddresses lan;
  std::vector<std::string> open_ips;
  // The limit for one opening other than that of the remembered address, which has its own in
  // parts(). A hanging opening lasts 60 s, so this limit ends it first.
  std::chrono::milliseconds limit = 300ms;

  // Builds the search's outside operations from this object's fields. The functions hold a pointer
  // to the Search, which must outlive the run, and most of them log their call so that tests can
  // check the order.
  TunnelSearchParts<FakeTunnel> parts() {
    TunnelSearchParts<FakeTunnel> p;
    p.records = [this](const std::string& udid) {
      log.add(log.calls, "records " + udid);
      return records;
    };
    p.remembered = [this](const std::string& k) {
      log.add(log.calls, "remembered " + k);
      return saved;
    };
    p.remembered_port = [this](const std::string& k, const std::string& h) {
      log.add(log.calls, "remembered port " + k + " " + h);
      return saved_port;
    };
    p.remember = [this](const std::string& k, const std::string& h, std::uint16_t port) {
      // The usual port is left out of the log text, so "remember ... port 54096" appears only for
      // an address found on another port.
      log.add(log.calls,
              "remember " + k + " " + h + (port == wifi::PORT ? "" : " port " + std::to_string(port)));
    };
    p.forget = [this](const std::string& k) { log.add(log.calls, "forget " + k); };
    p.browse = [this](const wifi::Irks& irks, std::chrono::milliseconds s, const std::string& stop_on) {
      EXPECT_EQ(irks, records.irks);
      EXPECT_EQ(stop_on, UDID);
      EXPECT_EQ(s, 6000ms);
      std::this_thread::sleep_for(50ms);  // both listenings end before anything is tried
      log.add(log.calls, "browse");
      // The call is logged before it throws, so a listening that fails still shows up in the order
      // of calls.
      if (browse_fails) std::rethrow_exception(browse_fails);
      return found;
    };
    p.mobdev2_hosts = [this](std::chrono::milliseconds s) {
      EXPECT_EQ(s, 6000ms);
      log.add(log.calls, "sync");
      if (sync_fails) std::rethrow_exception(sync_fails);
      return sync_hosts;
    };
    // Duplicates are passed on as they come; leaving them out is the search's task.
    p.hosts = [](const ios::discovery::Announcement& a) {
      std::vector<std::string> out;
      for (const auto& ad : a.addresses) out.push_back(ad.ip);
      return out;
    };
    p.lan_addresses = [this] {
      log.add(log.calls, "lan");
      return lan;
    };
    p.open_hosts = [this](const std::vector<std::string>& a) {
      // Logs how many addresses were probed, not which. The answer is the fixed open_ips, whatever
      // was asked.
      log.add(log.calls, "probe " + std::to_string(a.size()));
      return open_ips;
    };
    p.record = [this](const std::string& udid) {
      if (record_fails) std::rethrow_exception(record_fails);
      ios::rpair::RemotePairRecord r;
      r.peer_identifier = udid;
      return r;
    };
    // Runs on the search's own threads, several at once, so shared state is touched only under
    // log.m. It honours cancel while it waits, as the search relies on that to end the openings
    // that lost.
    p.open = [this](const std::string& udid, const std::string& host, std::uint16_t port,
                    const ios::rpair::RemotePairRecord& r, ios::io::Deadline,
                    const ios::io::CancelPtr& cancel) {
      EXPECT_EQ(udid, UDID);
      EXPECT_EQ(r.peer_identifier, UDID);
      std::string key = host + ":" + std::to_string(port);
      {
        std::lock_guard lock(log.m);
        log.opened.push_back(key);
        // Count and peak change under one lock, so most is the true highest number of openings
        // inside this function at the same time.
        log.most = std::max(log.most, ++log.running);
      }
      // Lowers the count on every way out: a tunnel, a refusal or a cancellation. Otherwise failed
      // openings would go on counting as running.
      struct Leave {
        Log& l;
        ~Leave() {
          std::lock_guard lock(l.m);
          --l.running;
        }
      } leave{log};
      Behaviour b;
      {
        std::lock_guard lock(log.m);
        // Copied under the lock so that the waits below run without it. The count test keeps
        // operator[] from adding an entry for an unplanned address, which keeps the default and
        // refuses.
        if (plan.count(key)) b = plan[key];
      }
      if (b.once) {
        for (auto end = std::chrono::steady_clock::now() + 60s;;) {
          {
            std::lock_guard lock(log.m);
            // Called with the log locked, so a condition has to read the log's fields directly and
            // must not call add, which would lock the same mutex again.
            if (b.once(log)) break;
          }
          if (cancel->cancelled()) throw ios::io::cancelled_error();
          if (std::chrono::steady_clock::now() > end) throw Error(Kind::TimeoutError, "never came: " + key);
          std::this_thread::sleep_for(2ms);
        }
      }
      auto until = std::chrono::steady_clock::now() + (b.hangs ? 60s : b.after);
      // With a delay of 0 ms the body is not entered and cancel is not looked at, so such an
      // opening can still return a tunnel after another one has won.
      while (std::chrono::steady_clock::now() < until) {
        if (cancel->cancelled()) throw ios::io::cancelled_error();
        std::this_thread::sleep_for(2ms);
      }
      if (!b.opens) throw Error(b.kind, b.message);
      auto tunnel = std::make_unique<FakeTunnel>();
      tunnel->name = key;
      tunnel->log = &log;
      return tunnel;
    };
    p.saved_limit = 300ms;
    p.limit = limit;
    p.close_limit = 3000ms;
    return p;
  }

  std::unique_ptr<FakeTunnel> run() {
    return worker::search_wifi_tunnel(
        UDID, [this](const std::string& e, const std::string& m) { log.add(log.statuses, e + ": " + m); },
        parts());
  }

  // Gives kind and message as one text, so a test compares both in a single check. A tunnel that
  // opens after all is closed at once and reported as "no failure".
  std::string failure() {
    try {
      run();
    } catch (const Error& e) {
      return std::string(kind_text(e.kind())) + ": " + e.what();
    }
    return "no failure";
  }
};

ios::discovery::Announcement announcement(std::uint16_t port, std::vector<std::string> ips) {
  ios::discovery::Announcement a;
  a.port = port;
  for (auto& ip : ips) a.addresses.push_back({ip, "wlan0"});
  return a;
}

const char* const LISTENING = "status: Listening for the phone on Wi-Fi...";
const char* const SCANNING = "status: Searching your network for the phone...";
const char* const TRYING = "status: Trying the last known address...";

}  // namespace

TEST(WifiTunnelSearch, NoUsablePairingIsRefusedBeforeAnythingElse) {
  for (bool old : {false, true}) {
    Search s;
    s.records = {};
    if (old) s.records.old = {UDID};
    EXPECT_EQ(s.failure(), std::string("RuntimeError: No usable Wi-Fi pairing for this phone") +
                               (old ? " (the saved one is old)" : "") +
                               ". Plug it in and press Set up Wi-Fi (iPhone).");
    EXPECT_TRUE(s.log.statuses.empty());
    // Only the pairing records were read: the remembered address is not even looked up, and
    // nothing listens or scans.
    EXPECT_EQ(s.log.calls, (std::vector<std::string>{"records " + UDID}));
  }
}

TEST(WifiTunnelSearch, TheRememberedAddressOpens) {
  Search s;
  s.saved = "127.0.0.9";
  s.plan["127.0.0.9:49152"] = {0ms, true};
  auto tunnel = s.run();
  ASSERT_TRUE(tunnel);
  EXPECT_EQ(tunnel->name, "127.0.0.9:49152");
  EXPECT_EQ(s.log.statuses, (std::vector<std::string>{TRYING}));
  // A remembered address that opens is remembered again, and none of the listening, network or
  // probe calls is made.
  EXPECT_EQ(s.log.calls, (std::vector<std::string>{"records " + UDID, "remembered " + UDID,
                                                   "remembered port " + UDID + " 127.0.0.9",
                                                   "remember " + UDID + " 127.0.0.9"}));
}

TEST(WifiTunnelSearch, AnAnnouncedPortIsRememberedWithTheAddressAndTriedFirstNextTime) {
  Search s;
  s.found.heard = 1;
  s.found.found = {{UDID, announcement(54096, {"127.0.0.3"})}};
  s.plan["127.0.0.3:54096"] = {0ms, true};
  ASSERT_TRUE(s.run());
  EXPECT_EQ(s.log.calls.back(), "remember " + UDID + " 127.0.0.3 port 54096");

  // The next search opens the remembered address on that port, before any listening.
  Search next;
  next.saved = "127.0.0.3";
  next.saved_port = 54096;
  next.plan["127.0.0.3:54096"] = {0ms, true};
  auto tunnel = next.run();
  ASSERT_TRUE(tunnel);
  EXPECT_EQ(tunnel->name, "127.0.0.3:54096");
  EXPECT_EQ(next.log.statuses, (std::vector<std::string>{TRYING}));
  EXPECT_EQ(next.log.calls.back(), "remember " + UDID + " 127.0.0.3 port 54096");
}

TEST(WifiTunnelSearch, StepsInOrderAndEachPairTriedOnce) {
  Search s;
  s.saved = "127.0.0.2";  // fails on 49152: forgotten
  s.found.heard = 3;
  // The phone announces its pairing service on another port: the remembered address is new there.
  s.found.found = {{UDID, announcement(50000, {"127.0.0.2", "127.0.0.3", "127.0.0.3"})}};
  s.sync_hosts = {"127.0.0.2", "127.0.0.4"};  // 127.0.0.2 on 49152 was tried already
  s.lan.addresses = {"127.0.0.2", "127.0.0.4", "127.0.0.5"};
  s.lan.networks = {"127.0.0.0/24"};
  s.open_ips = {"127.0.0.4", "127.0.0.5"};
  s.plan["127.0.0.5:49152"] = {0ms, true};
  auto tunnel = s.run();
  ASSERT_TRUE(tunnel);
  EXPECT_EQ(tunnel->name, "127.0.0.5:49152");
  EXPECT_EQ(s.log.statuses, (std::vector<std::string>{TRYING, LISTENING, SCANNING}));
  // The remembered address alone first and the scan's find last; the openings of the listenings run in their
  // slots at once, so their log order is the threads' order.
  auto opened = s.log.opened;
  ASSERT_EQ(opened.size(), 5u);
  EXPECT_EQ(opened.front(), "127.0.0.2:49152");
  EXPECT_EQ(opened.back(), "127.0.0.5:49152");
  // Sorts only the three in the middle; the first and last places were checked above and keep
  // their meaning.
  std::sort(opened.begin() + 1, opened.end() - 1);
  EXPECT_EQ(opened, (std::vector<std::string>{"127.0.0.2:49152", "127.0.0.2:50000", "127.0.0.3:50000",
                                              "127.0.0.4:49152", "127.0.0.5:49152"}));
  // Forgotten right after it failed, before anything was heard; remembered anew at the end.
  auto& c = s.log.calls;
  // Gives the place of the first matching call, or the list's length when there is none. A forget
  // that did not happen would thus come out last and fail both comparisons.
  auto at = [&](const std::string& what) { return std::find(c.begin(), c.end(), what) - c.begin(); };
  EXPECT_LT(at("forget " + UDID), at("browse"));
  EXPECT_LT(at("forget " + UDID), at("sync"));
  EXPECT_EQ(c.back(), "remember " + UDID + " 127.0.0.5");
}

TEST(WifiTunnelSearch, SixOpeningsAtOnceAndTheFirstTunnelWins) {
  Search s;
  s.limit = 60s;  // the openings end on the events below, never on a time a loaded machine may miss
  for (int i = 1; i <= 7; ++i) s.sync_hosts.push_back("127.0.1." + std::to_string(i));
  // Six of the seven hang at first; the entries for .5 and .2 are replaced below. So .1, .3, .4
  // and .6 hold four slots until the search cancels them.
  for (int i = 1; i <= 6; ++i) s.plan["127.0.1." + std::to_string(i) + ":49152"] = {0ms, false, true};
  auto six_running = [](const Log& l) { return l.running == 6; };
  auto seventh_started = [](const Log& l) {
    return std::find(l.opened.begin(), l.opened.end(), "127.0.1.7:49152") != l.opened.end();
  };
  // Fails once all six run (recorded), which frees the slot for the seventh; it opens at once, and the
  // second opens as the seventh starts: the two race and either may win.
  s.plan["127.0.1.5:49152"] = {0ms, false};
  // With all six slots taken, .5 fails and frees one. The seventh then starts, which lets .2 open.
  // Without a limit of six the count would pass from six to seven and most would show it.
  s.plan["127.0.1.5:49152"].once = six_running;
  s.plan["127.0.1.2:49152"] = {0ms, true};
  s.plan["127.0.1.2:49152"].once = seventh_started;
  s.plan["127.0.1.7:49152"] = {0ms, true};
  auto tunnel = s.run();
  ASSERT_TRUE(tunnel);
  EXPECT_EQ(s.log.most, 6);
  // Whichever finished first won; every other tunnel that opened was closed.
  std::string winner = tunnel->name;
  EXPECT_TRUE(winner == "127.0.1.2:49152" || winner == "127.0.1.7:49152") << winner;
  // The winner is still held here, so its destructor has not run; finding it in the list would
  // mean the search had closed the tunnel it returned.
  for (const auto& c : s.log.closed) EXPECT_NE(c, winner);
  EXPECT_EQ(s.log.calls.back(), "remember " + UDID + " " + winner.substr(0, winner.find(':')));
}

TEST(WifiTunnelSearch, FailureSentenceWithEveryEntry) {
  Search s;
  s.saved = "127.0.0.7";
  s.plan["127.0.0.7:49152"] = {0ms, false, true};  // runs out of its time limit
  // An error without a message still gets the space after its kind, which is why the expected text
  // has two spaces before the next bar.
  s.browse_fails = std::make_exception_ptr(Error(Kind::OSError, ""));
  s.sync_fails = std::make_exception_ptr(Error(Kind::PermissionError, std::string(200, 'x')));
  s.lan.networks = {"192.168.1.0/24", "10.0.4.0/23"};
  s.lan.addresses = {"127.0.0.8"};
  s.open_ips = {"127.0.0.8", "127.0.0.9"};
  s.plan["127.0.0.9:49152"] = {0ms, false, false, Kind::ConnectionFailedError,
                               "  " + std::string(200, 'y') + "  "};
  // Entries of the listenings are cut to 120 characters, prefix included: "Bonjour (sync):
  // PermissionError " takes 32, which leaves 88 of the 200 x.
  std::string sync_entry = ("Bonjour (sync): PermissionError " + std::string(200, 'x')).substr(0, 120);
  // Entries of addresses are cut to 150. The message keeps its two leading spaces, so three stand
  // after the kind; the prefix takes 35 characters and 115 y remain.
  std::string long_entry = ("127.0.0.9: ConnectionFailedError   " + std::string(200, 'y')).substr(0, 150);
  std::string got = s.failure();
  std::string start =
      "RuntimeError: Could not reach the phone. Bonjour heard 0 announcement(s); 2 device(s) on "
      "192.168.1.0/24, "
      "10.0.4.0/23 had the Wi-Fi pairing port open and none accepted this pairing (127.0.0.7: TimeoutError | "
      "Bonjour: OSError  | " +
      sync_entry + " | ";
  EXPECT_EQ(got.substr(0, start.size()), start) << got;
  // The two scanned addresses failed in either order.
  std::string a = "127.0.0.8: ConnectionRefusedError [Errno 111] Connect call failed";
  std::string tail =
      ". Unlock the phone, keep the screen on, same Wi-Fi as this PC; if it still fails, plug it in "
      "and press Set up Wi-Fi (iPhone) again.";
  // substr throws when it starts past the end, so the start is capped; a sentence that is too
  // short then fails the comparison with its text shown.
  std::string rest = got.substr(std::min(got.size(), start.size()));
  EXPECT_TRUE(rest == a + " | " + long_entry + ")" + tail || rest == long_entry + " | " + a + ")" + tail)
      << got;
  EXPECT_EQ(s.log.statuses, (std::vector<std::string>{TRYING, LISTENING, SCANNING}));
  // Running out of time counts as a failure of the remembered address, just like a refusal, and
  // makes the search forget it.
  EXPECT_NE(std::find(s.log.calls.begin(), s.log.calls.end(), "forget " + UDID), s.log.calls.end());
}

TEST(WifiTunnelSearch, NothingHeardNothingOpenNoEntries) {
  Search s;
  EXPECT_EQ(
      s.failure(),
      "RuntimeError: Could not reach the phone. Bonjour heard 0 announcement(s); 0 device(s) on no private "
      "network had the Wi-Fi pairing port open and none accepted this pairing. Unlock the phone, keep the "
      "screen on, same Wi-Fi as this PC; if it still fails, plug it in and press Set up Wi-Fi (iPhone) "
      "again.");
  // With no saved address the search goes straight to listening. With no entries the sentence has
  // no parenthesis, and with no networks it says "no private network".
  EXPECT_EQ(s.log.statuses, (std::vector<std::string>{LISTENING, SCANNING}));
  // An empty remembered text is no remembered address: nothing is tried, nothing forgotten.
  Search empty;
  empty.saved = "";
  empty.failure();
  EXPECT_EQ(empty.log.statuses, (std::vector<std::string>{LISTENING, SCANNING}));
  EXPECT_EQ(std::count(empty.log.calls.begin(), empty.log.calls.end(), "forget " + UDID), 0);
}

TEST(WifiTunnelSearch, AFailureMakingTheHandleEndsTheSearch) {
  Search s;
  s.sync_hosts = {"127.0.0.3", "127.0.0.4"};
  s.record_fails = std::make_exception_ptr(Error(Kind::FileNotFoundError, "record gone"));
  // An error while reading the pairing record comes out with its own kind and message. It is not
  // collected as one more entry of the "Could not reach the phone" sentence.
  EXPECT_EQ(s.failure(), "FileNotFoundError: record gone");
  EXPECT_EQ(s.log.statuses, (std::vector<std::string>{LISTENING}));  // no scan after it
  EXPECT_EQ(std::count_if(s.log.calls.begin(), s.log.calls.end(),
                          [](const std::string& c) { return c.rfind("remember ", 0) == 0; }),
            0);
}
