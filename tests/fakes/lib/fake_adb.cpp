/*
 * Ties a test to the fake adb program through files: rules go out as a JSON script, and calls come
 * back as a log with one JSON object per line. A child process finds both through the variables of
 * env(), so it needs them in its environment when it starts. Nothing read is kept here: each query
 * parses the log again from its start, so its answer grows while the fake runs.
 */
#include "tests/fakes/lib/fake_adb.h"
#include "tests/fakes/lib/os.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

namespace zelvor::fakes {

std::string AdbCall::joined() const {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

FakeAdb::FakeAdb() {
  static std::atomic<int> counter{0};
  // The process id separates test programs running side by side, the counter separates objects
  // within one program.
  dir_ = std::filesystem::temp_directory_path() /
         ("zelvor-fake-adb-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  script(nlohmann::json::array());
}

FakeAdb::~FakeAdb() {
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string FakeAdb::program() { return testing::fake_program("adb"); }

void FakeAdb::script(const nlohmann::json& rules) {
  // Written beside the target and renamed over it, so a fake reading meanwhile finds either the
  // old rules or the new. The inner block closes the stream, and so flushes it, before the rename.
  auto tmp = dir_ / "script.json.tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << rules.dump();
  }
  std::filesystem::rename(tmp, script_path());
}

std::map<std::string, std::string> FakeAdb::env() const {
  std::map<std::string, std::string> e{{"ZELVOR_ADB", program()},
                                       {"FAKE_ADB_LOG", log_path().string()},
                                       {"FAKE_ADB_SCRIPT", script_path().string()}};
  if (!devices_.empty()) e["FAKE_ADB_DEVICES"] = devices_;
  return e;
}

std::vector<AdbCall> FakeAdb::calls() const {
  std::vector<AdbCall> out;
  std::ifstream in(log_path(), std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    try {
      auto j = nlohmann::json::parse(line);
      AdbCall call;
      call.time = j.value("time", 0.0);
      call.mono_ns = j.value("mono", 0LL);
      call.args = j.at("args").get<std::vector<std::string>>();
      out.push_back(std::move(call));
    } catch (...) {
      // A line still being written by a running fake: not a call yet.
    }
  }
  return out;
}

std::vector<std::string> FakeAdb::joined_calls() const {
  std::vector<std::string> out;
  for (const auto& c : calls()) out.push_back(c.joined());
  return out;
}

bool FakeAdb::wait_while_called(const std::function<bool()>& pred, std::chrono::milliseconds quiet,
                                std::chrono::milliseconds cap) const {
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now(), last_call = start;
  std::size_t seen = calls().size();
  while (!pred()) {
    auto now = Clock::now();
    std::size_t n = calls().size();
    if (n != seen) {
      seen = n;
      last_call = now;
    }
    // `quiet` counts from the last new call, `cap` from the start. The condition gets one more
    // look, as it may have come true since the loop tested it.
    if (now - last_call >= quiet || now - start >= cap) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace zelvor::fakes
