// The iPhone trust watcher against fake iPhones with a scripted Trust dialog behind a fake usbmuxd.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "app/discovery/trust_watcher.h"
#include "ios/rpair/lockdown_service.h"
#include "platform/error.h"
#include "tests/fakes/lib/fake_remote_pairing.h"
#include "tests/fakes/lib/ios_fake_rig.h"
#include "tests/fakes/lib/loop_thread.h"

using namespace std::chrono_literals;
using namespace zelvor;
using namespace zelvor::discovery;
using fakes::FakeIosRig;

namespace {

constexpr auto BOUND = 60s;  // generous: only a broken watcher ever waits this long

// What the watcher says and logs, with a wait for the n-th line.
struct Lines {
  // Guards lines, which the watcher threads append to while the test thread reads.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> lines;
  void add(const std::string& l) {
    {
      std::lock_guard lock(m);
      lines.push_back(l);
    }
    // Called after the lock is released, so a woken waiter does not run straight into a mutex that
    // is still held.
    cv.notify_all();
  }
  // Returns what has arrived when the time runs out, so a missing line shows up as a failed
  // comparison and not as a hang. It can also return more than n lines.
  std::vector<std::string> wait(std::size_t n) {
    std::unique_lock lock(m);
    cv.wait_for(lock, BOUND, [&] { return lines.size() >= n; });
    return lines;
  }
  std::vector<std::string> copy() {
    std::lock_guard lock(m);
    return lines;
  }
};

// Runs a real TrustSupervisor with its output caught here. Tests declare the rig, and any
// responder, before this object, so that the watcher threads are gone before the fakes they talk
// to. The callbacks capture this, so it must stay where it was built.
struct Watcher {
  Lines notes, log;
  SerialSet done;
  // Atomic because the test sets it while a supervisor loop may be listing devices on another
  // thread.
  std::atomic<bool> service_stopped{false};
  // Held by the options, so by every watcher thread until it has ended.
  std::shared_ptr<int> held_by_options = std::make_shared<int>(0);
  std::unique_ptr<TrustSupervisor> sup;

  // The connect limit is long enough for a phone that answers on a loaded machine (the pairing makes RSA
  // keys inside it); only a test whose phone never answers makes it short.
  explicit Watcher(const FakeIosRig& rig, std::chrono::milliseconds connect_limit = 30s) {
    TrustOptions o;
    o.pairing.lockdown = rig.options();
    // The iOS 17 test opens a record store on this same folder to see what the pairing saved.
    o.pairing.remote_pairing = library_remote_pairing({rig.dir() + "/home/.brimsel/lockdown"});
    o.pairing.list_devices = [this] {
      if (service_stopped) throw Error(Kind::ConnectionFailedError, "usbmuxd is not running");
      return ios::usbmux::list_devices();
    };
    // The captured copy of held_by_options does no work in the callback. It keeps the count above
    // zero for as long as some copy of the options exists, which the stop test uses to see that
    // the threads have ended.
    o.say = [this, held = held_by_options](const std::string& t) { notes.add(t); };
    o.log = [this](const std::string& t) { log.add(t); };
    // A plain pointer, so the set must outlive the supervisor. A serial in it gets no new watcher.
    o.done = &done;
    o.retry_wait = 20ms;  // the attempts' pace does not change what is said
    o.connect_limit = connect_limit;
    o.cycle = 1h;  // run_forever's pause: only a stop request ends it in time
    sup = std::make_unique<TrustSupervisor>(std::move(o));
  }
  ~Watcher() { sup.reset(); }  // cancels what still runs before the fake phones go
};

// Each pair request takes the next answer. With then_succeeds the request after the last answer is
// accepted. Without it the phone does not accept, and tests with a single answer count on getting
// that answer again.
fakes::PhoneSpec dialog_phone(std::vector<std::string> answers, bool then_succeeds) {
  auto s = fakes::ios16_phone();
  s.pair_answers = std::move(answers);
  s.pair_succeeds_after_answers = then_succeeds;
  return s;
}

long count(const std::vector<std::string>& v, const std::string& what) {
  return std::count(v.begin(), v.end(), what);
}

}  // namespace

TEST(TrustWatcher, LockedThenPendingThenPairedGivesThreeNotesOnOneConnection) {
  FakeIosRig rig("trust_script");
  // The false leaves the phone untrusted at the start, so the watcher has to go through the
  // dialog.
  auto phone = rig.add_phone(dialog_phone({"PasswordProtected", "PasswordProtected", "PasswordProtected",
                                           "PairingDialogResponsePending", "PairingDialogResponsePending",
                                           "PairingDialogResponsePending"},
                                          true),
                             false);
  Watcher w(rig);
  // Starts the watcher threads and returns without waiting for them. The result may be checked
  // only after wait_idle.
  w.sup->cycle();
  EXPECT_EQ(w.sup->watching(), std::set<std::string>{phone->spec().udid});
  ASSERT_TRUE(w.sup->wait_idle(BOUND));
  // Six scripted answers give two notes, because an answer equal to the one before it is not said
  // again. The third note comes with success.
  EXPECT_EQ(w.notes.copy(), (std::vector<std::string>{NOTE_UNLOCK, NOTE_TAP_TRUST,
                                                      "Test iPhone: Wi-Fi ready. You can unplug."}));
  EXPECT_TRUE(w.log.copy().empty());
  // Six refused requests and the accepted seventh. The last host id is the one the phone must now
  // trust.
  EXPECT_EQ(phone->pair_host_ids().size(), 7u);
  EXPECT_TRUE(phone->trusts(phone->pair_host_ids().back()));
  EXPECT_TRUE(phone->wifi_connections_enabled());
  // All seven requests went over a single connection, so waiting for the user does not reconnect
  // at each attempt.
  EXPECT_EQ(count(rig.usbmuxd().messages(), "Connect"), 1);
  EXPECT_TRUE(w.done.contains(phone->spec().udid));
  EXPECT_TRUE(w.sup->watching().empty());
  // Done for this run: no new watcher, also after unplugging and plugging in again.
  rig.usbmuxd().detach(1);
  // This cycle lets the supervisor see the phone gone. Without it the unplugging would pass
  // unnoticed and the test would prove nothing.
  w.sup->cycle();
  rig.usbmuxd().attach(1, phone->spec().udid, phone);
  w.sup->cycle();
  EXPECT_TRUE(w.sup->watching().empty());
  EXPECT_EQ(count(rig.usbmuxd().messages(), "Connect"), 1);
}

TEST(TrustWatcher, LockedAgainAfterPendingIsSaidAgain) {
  FakeIosRig rig("trust_relock");
  auto phone = rig.add_phone(dialog_phone({"PasswordProtected", "PairingDialogResponsePending",
                                           "PasswordProtected", "PasswordProtected"},
                                          true),
                             false);
  Watcher w(rig);
  w.sup->cycle();
  ASSERT_TRUE(w.sup->wait_idle(BOUND));
  // The note follows a change of answer: locked, pending, locked again. The fourth answer repeats
  // the third and stays silent.
  EXPECT_EQ(w.notes.copy(), (std::vector<std::string>{NOTE_UNLOCK, NOTE_TAP_TRUST, NOTE_UNLOCK,
                                                      "Test iPhone: Wi-Fi ready. You can unplug."}));
}

TEST(TrustWatcher, Ios17PhoneIsAlsoPairedForTheWifiTunnel) {
  FakeIosRig rig("trust_ios17");
  auto spec = fakes::ios17_4_phone();
  spec.pair_answers = {"PairingDialogResponsePending"};
  auto phone = rig.add_phone(spec, false);
  fakes::RemotePairingPhoneSpec rspec;
  rspec.udid = spec.udid;
  fakes::FakeRemotePairing responder(rspec);
  // The service is served by the responder, which is captured by reference and carries the same
  // udid as the phone. It is declared before the watcher and so outlives its threads.
  phone->add_tls_service(ios::rpair::REMOTE_PAIRING_LOCKDOWN_SERVICE,
                         [&](ios::io::StreamPtr s) { responder.serve_lockdown(std::move(s)); });
  Watcher w(rig);
  w.sup->cycle();
  ASSERT_TRUE(w.sup->wait_idle(BOUND));
  EXPECT_EQ(w.notes.copy(),
            (std::vector<std::string>{NOTE_TAP_TRUST, "Test iPhone: Wi-Fi ready. You can unplug."}));
  EXPECT_EQ(responder.count("setup ok"), 1u);
  ios::rpair::RemotePairRecordStore store{rig.dir() + "/home/.brimsel/lockdown"};
  // The note alone would not prove it: the pairing record must also have reached the folder given
  // to the watcher.
  EXPECT_TRUE(store.find(spec.udid).has_value());
  EXPECT_TRUE(w.done.contains(spec.udid));
}

// Trusted, but the Wi-Fi step after it fails (an iOS 17 phone whose tunnel pairing service is missing): the
// note says so instead of leaving "Tap Trust" up, and the retries of later cycles do not post it again.
TEST(TrustWatcher, WifiStepFailingAfterTrustReplacesTheTapTrustNote) {
  FakeIosRig rig("trust_wifi_fails");
  auto spec = fakes::ios17_4_phone();
  spec.pair_answers = {"PairingDialogResponsePending"};
  auto phone = rig.add_phone(spec, false);
  Watcher w(rig);
  w.sup->cycle();
  ASSERT_TRUE(w.sup->wait_idle(BOUND));
  auto notes = w.notes.copy();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], NOTE_TAP_TRUST);
  // The text between start and end is the reason for the failure. It is not fixed here, so the
  // note is checked by its two ends.
  const std::string start = "Test iPhone: trusted; Wi-Fi set-up failed (";
  const std::string end = "). Press Set up Wi-Fi on the Set-up tab to try again.";
  EXPECT_EQ(notes[1].rfind(start, 0), 0u) << notes[1];
  // Strictly longer than both ends together, so the reason cannot be empty. It also keeps the
  // substr below from starting before the beginning of the note.
  ASSERT_GT(notes[1].size(), start.size() + end.size()) << notes[1];
  EXPECT_EQ(notes[1].substr(notes[1].size() - end.size()), end) << notes[1];
  auto log = w.log.copy();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("iPhone pairing: ", 0), 0u) << log[0];
  // Staying out of the done set is what lets the next cycle start another watcher for this phone.
  EXPECT_FALSE(w.done.contains(spec.udid));
  // The next cycle tries again on the trusted phone and fails the same way: logged, not said again.
  w.sup->cycle();
  EXPECT_EQ(w.sup->watching(), std::set<std::string>{spec.udid});
  ASSERT_TRUE(w.sup->wait_idle(BOUND));
  EXPECT_EQ(w.log.copy().size(), 2u);
  // The phone is trusted by now, so "Tap Trust" does not come back either. The second failure
  // shows in the log alone.
  EXPECT_EQ(w.notes.copy(), notes);
}

TEST(TrustWatcher, DeclineIsSaidAndTheNextCycleAsksAgain) {
  FakeIosRig rig("trust_decline");
  auto phone = rig.add_phone(dialog_phone({"UserDeniedPairing"}, false), false);
  Watcher w(rig);
  w.sup->cycle();
  ASSERT_TRUE(w.sup->wait_idle(BOUND));
  EXPECT_EQ(w.notes.copy(), std::vector<std::string>{NOTE_DECLINED});
  EXPECT_FALSE(w.done.contains(phone->spec().udid));
  // A refusal ends the watcher, so the user is not asked again within the same cycle.
  EXPECT_TRUE(w.sup->watching().empty());
  w.sup->cycle();
  ASSERT_TRUE(w.sup->wait_idle(BOUND));
  EXPECT_EQ(w.notes.copy(), (std::vector<std::string>{NOTE_DECLINED, NOTE_DECLINED}));
  EXPECT_EQ(count(rig.usbmuxd().messages(), "Connect"), 2) << "a fresh connection per watcher";
}

TEST(TrustWatcher, UnpluggingWhileTapTrustShowsCancelsTheWatcher) {
  FakeIosRig rig("trust_unplug");
  auto phone = rig.add_phone(dialog_phone({"PairingDialogResponsePending"}, false), false);
  Watcher w(rig);
  w.sup->cycle();
  // wait_idle would be no use here: the phone stays pending, so its watcher does not finish by
  // itself.
  EXPECT_EQ(w.notes.wait(1), std::vector<std::string>{NOTE_TAP_TRUST});
  rig.usbmuxd().detach(1);
  w.sup->cycle();
  EXPECT_TRUE(w.sup->watching().empty()) << "removed at once by the supervisor";
  // The watching set is cleared at once, but the cancelled thread may still be running. The log is
  // final only after this wait.
  ASSERT_TRUE(w.sup->wait_idle(BOUND));
  EXPECT_EQ(w.notes.copy(), std::vector<std::string>{NOTE_TAP_TRUST}) << "the note stays";
  EXPECT_TRUE(w.log.copy().empty()) << "a cancellation is no failure";
  // Plugged in again: a new watcher whose first pending answer says it again.
  rig.usbmuxd().attach(1, phone->spec().udid, phone);
  w.sup->cycle();
  EXPECT_EQ(w.notes.wait(2), (std::vector<std::string>{NOTE_TAP_TRUST, NOTE_TAP_TRUST}));
  EXPECT_EQ(count(rig.usbmuxd().messages(), "Connect"), 2);
}

TEST(TrustWatcher, PhonesTrustedBeforePluggingAreFinishedAtOnce) {
  FakeIosRig rig("trust_trusted");
  auto named = rig.add_phone(fakes::ios16_phone());
  auto spec = fakes::ios15_phone();
  // A phone without a name is called "iPhone" in the note.
  spec.device_name = "";
  auto nameless = rig.add_phone(spec);
  auto net = fakes::ios17_2_phone();
  rig.add_phone(net, true, "Network");
  Watcher w(rig);
  w.sup->cycle();
  EXPECT_EQ(w.sup->watching(), (std::set<std::string>{named->spec().udid, nameless->spec().udid}))
      << "no watcher for a phone on the network";
  ASSERT_TRUE(w.sup->wait_idle(BOUND));
  auto notes = w.notes.copy();
  // Two watchers run side by side and may finish in either order. After sorting, the capital T of
  // "Test iPhone" comes before the small i.
  std::sort(notes.begin(), notes.end());
  EXPECT_EQ(notes, (std::vector<std::string>{"Test iPhone: Wi-Fi ready. You can unplug.",
                                             "iPhone: Wi-Fi ready. You can unplug."}));
  // No pair request was sent, so a phone that already trusts this computer shows no new dialog.
  EXPECT_TRUE(named->pair_host_ids().empty());
  EXPECT_TRUE(nameless->pair_host_ids().empty());
  EXPECT_EQ(w.done.copy(), (std::set<std::string>{named->spec().udid, nameless->spec().udid}));
}

TEST(TrustWatcher, StoppedDeviceServiceCancelsEveryWatcherUntilItListsAgain) {
  FakeIosRig rig("trust_service");
  auto a = rig.add_phone(dialog_phone({"PairingDialogResponsePending"}, false), false);
  auto spec = dialog_phone({"PairingDialogResponsePending"}, false);
  // Both phones come from the same template. Watchers are kept by udid, so the second phone needs
  // one of its own.
  spec.udid = "00008030-0000000000000B0B";
  auto b = rig.add_phone(spec, false);
  Watcher w(rig);
  w.sup->cycle();
  // Both phones must have reached the pending state before the service stops, or the cancellation
  // would not be tested on running watchers.
  ASSERT_EQ(w.notes.wait(2).size(), 2u) << ::testing::PrintToString(w.log.copy()) << "\n"
                                        << ::testing::PrintToString(w.sup->watching()) << "\n"
                                        << ::testing::PrintToString(rig.usbmuxd().messages()) << "\n"
                                        << ::testing::PrintToString(a->lockdown_requests()) << "\n"
                                        << ::testing::PrintToString(b->lockdown_requests());
  EXPECT_EQ(w.sup->watching().size(), 2u);
  w.service_stopped = true;
  // The listing now throws. The supervisor treats that like a list with no phones and cancels both
  // watchers, without logging the error.
  w.sup->cycle();
  EXPECT_TRUE(w.sup->watching().empty());
  ASSERT_TRUE(w.sup->wait_idle(BOUND));
  EXPECT_TRUE(w.log.copy().empty()) << "nothing is logged: " << ::testing::PrintToString(w.log.copy());
  w.service_stopped = false;
  w.sup->cycle();
  EXPECT_EQ(w.sup->watching(), (std::set<std::string>{a->spec().udid, b->spec().udid}));
  // Two notes from before the stop and two from the new watchers, which start with no memory of
  // what was said.
  EXPECT_EQ(w.notes.wait(4).size(), 4u) << ::testing::PrintToString(w.notes.copy()) << "\n"
                                        << ::testing::PrintToString(w.log.copy()) << "\n"
                                        << ::testing::PrintToString(a->lockdown_requests()) << "\n"
                                        << ::testing::PrintToString(b->lockdown_requests());
}

TEST(TrustWatcher, FailuresAreLoggedAndTheNextCycleTriesAgain) {
  FakeIosRig rig("trust_failures");
  auto silent = rig.add_phone(fakes::locked_phone());  // accepts the connection, never answers
  // The phone does not answer, so the whole limit is waited out. The short one keeps the test
  // quick.
  Watcher w(rig, 2s);
  w.sup->cycle();
  ASSERT_TRUE(w.sup->wait_idle(BOUND));
  auto log = w.log.copy();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("iPhone connect failed: TimeoutError ", 0), 0u) << log[0];
  EXPECT_TRUE(w.notes.copy().empty());
  w.sup->cycle();
  // A failed phone is not put in the done set, so the next cycle watches it again.
  EXPECT_EQ(w.sup->watching(), std::set<std::string>{silent->spec().udid});
}

TEST(TrustWatcher, StopEndsTheLoopAtOnceAndTheSupervisorJoinsItsWatchers) {
  FakeIosRig rig("trust_stop");
  auto phone = rig.add_phone(dialog_phone({"PairingDialogResponsePending"}, false), false);
  Watcher w(rig);
  zelvor::testing::LoopThread loop([&](const platform::StopSignal& stop) { w.sup->run_forever(stop); });
  // The first cycle started a watcher, which now asks the phone again and again.
  EXPECT_EQ(w.notes.wait(1), std::vector<std::string>{NOTE_TAP_TRUST});
  loop.request_stop();
  // The pause between cycles is an hour, so ending within 20 seconds means that the stop request
  // broke into it.
  ASSERT_TRUE(loop.ended_within(20s));
  EXPECT_EQ(w.sup->watching(), std::set<std::string>{phone->spec().udid}) << "watchers outlive the loop";
  std::weak_ptr<int> held = w.held_by_options;
  // Gives up the test's own reference. What remains is held by copies of the options, so the weak
  // pointer expires when the last of those is gone.
  w.held_by_options.reset();
  w.sup.reset();
  EXPECT_TRUE(held.expired()) << "every watcher thread has ended when the supervisor is gone";
  EXPECT_TRUE(w.log.copy().empty()) << "a cancellation is no failure";
}
