#pragma once
// Keeping an iPhone on the Wi-Fi tunnel awake: power assertions made through the phone's assertion agent
// and renewed at a fixed period, so that a locked phone keeps its Wi-Fi link; each one expires on the
// phone by itself, so a phone left behind sleeps again.
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "ios/tunnel/netstack.h"
#include "worker/pump.h"

namespace zelvor::worker {

// The assertion types requested in every renewal, in this order.
inline const std::array<std::string, 3> AWAKE = {"AMDPowerAssertionTypeWirelessSync",
                                                 "PreventUserIdleSystemSleep", "PreventSystemSleep"};
inline constexpr const char* AWAKE_NAME = "Zelvor";
inline constexpr const char* AWAKE_WARNING = "This iPhone would not stay awake. Keep it unlocked.";

// One connection to the phone's assertion agent. `create` asks for one assertion and waits for the
// phone's answer; the assertion holds while the service stays open (or until it expires).
class AssertionService {
 public:
  virtual ~AssertionService() = default;
  virtual Task<> create(std::string type, std::string name, double lasts) = 0;
  virtual Task<> close() = 0;
};
// Makes a new service object; it connects only when asked to create.
using AssertionServiceMaker = std::function<std::shared_ptr<AssertionService>()>;

struct KeepAwakeTimes {
  std::chrono::milliseconds renew{120000};   // from the end of one renewal to the start of the next
  double lasts = 300;                        // seconds the phone holds each assertion
  std::chrono::milliseconds request{10000};  // one request
  std::chrono::milliseconds close{3000};     // closing one service
  // The wait between renewals; the event loop's clock when empty (tests put their own clock here).
  std::function<Task<>(std::chrono::milliseconds)> sleep;
};

// Renews the assertions until it is cancelled (or `make` fails): requests every type of AWAKE, closes
// the previous renewal's services only then, warns once (a status event) when a renewal got none, waits
// `renew`. Refusals are printed to `events` as plain lines.
Task<> keep_phone_awake(AssertionServiceMaker make, Events& events, KeepAwakeTimes times = {});

// The keep-awake beside a run: `enter` starts keep_phone_awake as a task of its own when `wanted`;
// `exit` cancels that task and waits for its end, whatever it ended with, and never fails.
class Awake {
 public:
  // `events` must outlive the task.
  static Task<std::unique_ptr<Awake>> enter(AssertionServiceMaker make, bool wanted, Events& events,
                                            KeepAwakeTimes times = {});
  Task<> exit();
  ~Awake();

  struct State;

 private:
  Awake() = default;
  std::shared_ptr<State> state_;
};

// Services of the assertion agent behind a tunnel's discovery: `connect` opens a connection to
// "com.apple.mobile.assertion_agent.shim.remote" (blocking; it runs off the loop).
AssertionServiceMaker tunnel_assertions(std::function<std::unique_ptr<ios::ByteStream>()> connect);

}  // namespace zelvor::worker
