/*
 * Binds the phone discovery code to the real adb, clock, log and note. Each loop function builds
 * its options, then runs on the calling thread with the given stop signal. Both loops share the
 * auto_done() object and hold the note by reference, so the note must outlive them.
 */
#include "app/phone_setup.h"

#include "app/discovery/adb.h"
#include "app/discovery/android_setup.h"
#include "app/discovery/trust_watcher.h"
#include "app/settings.h"
#include "app/auto_note.h"
#include "platform/text.h"
#include "platform/error.h"
#include "platform/log_once.h"
#include "platform/clock.h"

namespace zelvor {

PhoneSetupHooks program_phone_hooks() {
  PhoneSetupHooks h;
  h.pairing = [] { return discovery::PairingOptions{}; };
  h.adb = [](const std::vector<std::string>& args) { return discovery::adb(args); };
  return h;
}

std::string android_wifi(const std::string& address_text, const std::string& code_text,
                         const PhoneSetupHooks& hooks) {
  const std::string address(strip_space(address_text));
  const std::string code(strip_space(code_text));
  // adb would read a leading dash as an option, so "-s" is refused as an address or a code. An
  // empty code is allowed, since it selects connect below.
  if (address.empty() || address.front() == '-' || (!code.empty() && code.front() == '-'))
    throw runtime_error(ANDROID_ADDRESS_HINT);
  // With a code the phone is only paired; connecting takes another call with the code left empty.
  // Both values are used without their surrounding spaces.
  return code.empty() ? hooks.adb({"connect", address}) : hooks.adb({"pair", address, code});
}

namespace {

// A phone that keeps failing the same way would otherwise add the same line every few seconds for as long as
// it stays plugged in.
void say_line(const std::string& line) { platform::log_once(line); }

}  // namespace

void android_setup_loop(AutoNote& note, const platform::StopSignal& stop) {
  discovery::AndroidSetupOptions o;
  o.adb = [](const std::vector<std::string>& args) { return discovery::adb(args); };
  o.now = platform::wall_clock;
  o.say = [&note](const std::string& text) { note.say(text); };
  o.log = say_line;
  o.done = &discovery::auto_done();
  discovery::AndroidSetup(std::move(o)).auto_setup(stop);
}

void trust_watcher_loop(AutoNote& note, const platform::StopSignal& stop) {
  discovery::TrustOptions o;
  o.say = [&note](const std::string& text) { note.say(text); };
  o.log = say_line;
  o.done = &discovery::auto_done();
  discovery::TrustSupervisor supervisor(std::move(o));
  supervisor.run_forever(stop);
}

}  // namespace zelvor
