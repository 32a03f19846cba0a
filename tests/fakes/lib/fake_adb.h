#pragma once
// Test-side handle of the fake adb program (tests/fakes/bin/adb.cpp): a private folder with its script
// and call log, and the environment a child needs to use it.
#include <filesystem>
#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zelvor::fakes {

struct AdbCall {
  double time = 0;                // seconds since the Unix epoch
  long long mono_ns = 0;          // steady clock of the machine
  std::vector<std::string> args;  // without the program
  std::string joined() const;     // args joined with single blanks
};

class FakeAdb {
 public:
  // Makes a fresh folder under the system's temporary folder.
  FakeAdb();
  ~FakeAdb();
  FakeAdb(const FakeAdb&) = delete;
  FakeAdb& operator=(const FakeAdb&) = delete;

  // The fake program's path (in ZELVOR_FAKES_DIR).
  static std::string program();

  // Replaces the script (a JSON array of rules, see adb.cpp) in one atomic step.
  void script(const nlohmann::json& rules);
  // Environment entries: ZELVOR_ADB, FAKE_ADB_LOG, FAKE_ADB_SCRIPT (and FAKE_ADB_DEVICES when set).
  std::map<std::string, std::string> env() const;
  void devices(const std::string& list) { devices_ = list; }

  // Every call logged so far, in order.
  std::vector<AdbCall> calls() const;
  // The joined arguments of every call so far.
  std::vector<std::string> joined_calls() const;
  // Waits until `pred` holds while the fake keeps being called: false once `quiet` passes without a new call
  // (or `cap` in all). The worker bounds each call itself; a set-up of several calls takes as long as their
  // process starts do, which under Wine on a loaded machine is seconds each.
  bool wait_while_called(const std::function<bool()>& pred,
                         std::chrono::milliseconds quiet = std::chrono::seconds(20),
                         std::chrono::milliseconds cap = std::chrono::minutes(3)) const;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path log_path() const { return dir_ / "adb.log"; }
  std::filesystem::path script_path() const { return dir_ / "script.json"; }

 private:
  std::filesystem::path dir_;
  std::string devices_;
};

}  // namespace zelvor::fakes
