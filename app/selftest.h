#pragma once
// The installer's self-test: every part is inside the program and the two data files lie beside it.
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "app/settings.h"

namespace zelvor {

// One part of the phone code and the call that proves it initialises (throws when it does not).
using Component = std::pair<std::string, std::function<void()>>;

// The parts in the order they are loaded: the iPhone library's crypto, plist and usbmux client, the tunnel
// stack and the phone worker.
std::vector<Component> phone_components();

struct SelftestSetup {
  std::filesystem::path here;                      // where ui.html lies
  std::filesystem::path places;                    // places.json
  std::vector<Component> components;               // for "imports"
  std::function<void(const std::string&)> search;  // a place search
};

// The program's own checks over the files in `settings.here`.
SelftestSetup default_selftest_setup(const ProcessSettings& settings);

// "SELFTEST OK", or "SELFTEST FAILED" and one "name: Kind: message" line per failed check.
std::string selftest_report(const SelftestSetup& setup);

// Runs the checks, prints the report to `out`, writes it to every "--selftest-out=PATH" among `args`
// (failures to write are skipped), and returns 0 when every check passed, else 1.
int selftest(const SelftestSetup& setup, const std::vector<std::string>& args, std::ostream& out);
int selftest(const ProcessSettings& settings, const std::vector<std::string>& args);

}  // namespace zelvor
