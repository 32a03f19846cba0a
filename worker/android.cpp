#include "worker/android.h"

#include <boost/asio.hpp>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include "platform/text.h"
#include "platform/error.h"
#include "platform/process.h"
#include "worker/off_loop.h"
#include "platform/environment.h"

namespace zelvor::worker {

namespace {

const char* const NOT_READY = "Android support is not ready yet. Wait a minute and try again.";

std::string fixed7(double v) {
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 7);
  return std::string(buf, r.ptr);
}

// A whole decimal number: optional sign, digits. Anything else fails as a number-reading error.
int read_sdk_level(const std::string& text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() ||
      !std::isdigit(static_cast<unsigned char>(s.front())))
    throw value_error("invalid literal for int() with base 10: '" + text + "'");
  if (negative) v = -v;
  return v < -1000000 ? -1000000 : (v > 1000000 ? 1000000 : static_cast<int>(v));
}

std::vector<std::string> location_args(std::initializer_list<std::string> rest) {
  std::vector<std::string> out{"cmd", "location", "providers"};
  out.insert(out.end(), rest);
  return out;
}

}  // namespace

std::string adb_tool() {
  // Through the wide environment on Windows: the path often lies in the user's folder (any letters).
  if (auto env = platform::environment_variable("ZELVOR_ADB"); env && !env->empty()) return *env;
  return platform::which("adb");
}

std::chrono::milliseconds adb_time_limit() {
  if (auto seconds = platform::test_seconds("ZELVOR_TEST_ADB_LIMIT", 3600))
    return std::chrono::milliseconds(static_cast<long long>(*seconds * 1000));
  return ADB_TIME_LIMIT;
}

std::string adb(const std::string& serial, const std::vector<std::string>& args, bool check) {
  std::string tool = adb_tool();
  if (tool.empty()) throw runtime_error(NOT_READY);
  platform::ChildOptions options;
  options.argv = {tool, "-s", serial, "shell"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.creation_flags = platform::NO_WINDOW;
  options.separate_stderr = true;
  auto limit = adb_time_limit();
  platform::ChildResult result = platform::run(options, limit);
  if (result.timed_out) {
    char seconds[32];
    auto r = std::to_chars(seconds, seconds + sizeof seconds, limit.count() / 1000.0);
    throw Error(Kind::TimeoutError, "adb did not answer within " + std::string(seconds, r.ptr) + " seconds.");
  }
  // A crash says nothing about the phone: it fails whatever `check` says, as a tool that cannot start does.
  if (result.abnormal)
    throw Error(Kind::OSError, "adb ended abnormally (" + platform::crash_text(*result.exit_code) + ").");
  std::string output = trim_ascii(result.output + result.error_output);
  if (check) {
    bool failed = result.exit_code.value_or(-1) != 0 || output.find("Exception") != std::string::npos ||
                  output.find("Unknown command") != std::string::npos;
    if (failed) {
      if (output.empty()) throw runtime_error("adb command failed");
      throw runtime_error(output.substr(0, output.find_first_of("\r\n")));
    }
  }
  return output;
}

std::string android_position_text(double lat, double lon) { return fixed7(lat) + "," + fixed7(lon); }

Task<> run_android(std::string serial, Inbox& inbox, Events& events) {
  // Set-up: each call blocks the loop until it ends; nothing else needs the loop before the pump starts.
  int level = read_sdk_level(adb(serial, {"getprop", "ro.build.version.sdk"}));
  if (level < ANDROID_MIN_SDK) throw runtime_error("This version needs Android 12 or later.");
  adb(serial, {"appops", "set", "com.android.shell", "android:mock_location", "allow"});

  std::vector<std::string> providers;
  for (const auto& name : ANDROID_PROVIDERS) {
    try {
      adb(serial, location_args({"add-test-provider", name}));
      adb(serial, location_args({"set-test-provider-enabled", name, "true"}));
      providers.push_back(name);
    } catch (const Error& e) {
      if (e.kind() != Kind::RuntimeError || name == "gps") throw;
    }
  }

  SendOp send = [&serial, &providers](double lat, double lon) -> Task<> {
    std::string text = android_position_text(lat, lon);
    for (const auto& name : providers) {
      // Off the loop, so the pump's limit on the send stays in force while a slow phone answers.
      // A named function object: temporaries inside a co_await expression are fragile with GCC 12.
      std::function<void()> call = [serial, name, text] {
        adb(serial,
            location_args({"set-test-provider-location", name, "--location", text, "--accuracy", "5"}));
      };
      co_await run_off_loop(std::move(call));
    }
  };
  ClearOp restore = [&serial, &providers]() -> Task<> {
    // On the loop, and without the pump's limit: each call's own limit is the only bound, so a slow
    // phone's restore is never cut short and nothing of it is left running beside the final removal.
    for (const auto& name : providers) adb(serial, location_args({"remove-test-provider", name}), false);
    for (const auto& name : providers) {
      adb(serial, location_args({"add-test-provider", name}), false);
      adb(serial, location_args({"set-test-provider-enabled", name, "true"}), false);
    }
    co_return;
  };

  std::exception_ptr failure;
  try {
    co_await pump(inbox, events, send, ANDROID_KEEPALIVE, restore,
                  PumpLimits{.clear = std::chrono::milliseconds::zero()});
  } catch (...) {
    failure = std::current_exception();
  }
  for (const auto& name : providers) adb(serial, location_args({"remove-test-provider", name}), false);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace zelvor::worker
