// A fake adb for tests and benchmarks. Nothing here touches a phone or the network.
//
// Logging: when FAKE_ADB_LOG names a file, every call appends one line to it (under an exclusive lock):
//   {"time": <seconds since the Unix epoch, microseconds>, "mono": <steady clock, nanoseconds>,
//    "pid": <process id>, "args": ["-s", "SERIAL", "shell", ...]}
// "args" is the argument vector without the program itself; "mono" is CLOCK_MONOTONIC at the start of
// main, before the log is read (which takes longer the longer the log), comparable
// between processes on the same machine (latency measurements).
//
// Answers: FAKE_ADB_SCRIPT may name a JSON file holding an array of rules, read on every call (so a test
// may replace it between calls; write it to a temporary name and rename it over). The arguments are
// joined with single blanks ("-s SERIAL shell getprop ro.build.version.sdk") and the first rule that
// matches answers:
//   {"match": "text"}        matches when the joined arguments contain "text"
//   {"exact": "text"}        matches when they equal "text"
//   {"regex": "pattern"}     matches when the ECMAScript pattern is found in them
//   "times": N               (optional) the rule answers only its first N matching calls (counted in
//                            FAKE_ADB_LOG, so it needs a log); later calls fall through to the next rule
// and what it answers:
//   "stdout": "text"         written to standard output as given (add "\n" yourself)
//   "stderr": "text"         written to standard error after standard output
//   "pieces": [{"stdout": "text"} or {"stderr": "text"}, ...]
//                            written in this order, each flushed at once, before "stdout" and "stderr"
//                            (output whose two streams are interleaved in time)
//   "signal": N              after the output, the process ends itself with signal N (a crash)
//   "exit": N                exit code (default 0)
//   "delay": seconds         wait before answering (at most 60)
//   "hang": true             wait 60 s, print nothing and exit 1 (a phone that never answers)
// A rule without match/exact/regex matches every call.
//
// Defaults when no rule matches:
//   devices / devices -l     "List of devices attached" and one line per entry of FAKE_ADB_DEVICES:
//                            entries separated by ";", each "SERIAL [STATE [DETAIL...]]" (STATE defaults to
//                            "device"; DETAIL words such as model:Pixel_7 are shown with -l only)
//   ... shell getprop ro.build.version.sdk   "33"
//   version                  a version banner
//   connect HOST:PORT        "connected to HOST:PORT"
//   anything else            no output, exit 0
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/windows/utf16.h"
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/arguments.h"
#include "tests/fakes/lib/os.h"

namespace {

using nlohmann::json;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool rule_matches(const json& rule, const std::string& joined) {
  if (rule.contains("exact")) return joined == rule["exact"].get<std::string>();
  if (rule.contains("match")) return joined.find(rule["match"].get<std::string>()) != std::string::npos;
  if (rule.contains("regex")) return std::regex_search(joined, std::regex(rule["regex"].get<std::string>()));
  return true;
}

// Appends this call to the log and returns the earlier calls (their joined arguments), both under one
// exclusive lock so parallel calls count each other exactly once.
// The log file opened for appending and held under an exclusive lock until destroyed.
class LockedLog {
 public:
  explicit LockedLog(const std::string& path) {
#ifdef _WIN32
    h_ =
        CreateFileW(zelvor::platform::win::widen(path).c_str(), FILE_APPEND_DATA | GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS, 0, nullptr);
    if (h_ == INVALID_HANDLE_VALUE) return;
    // A byte far past the end stands for the whole file: locking the data itself would stop readers.
    OVERLAPPED at{};
    at.OffsetHigh = 0x7fffffff;
    LockFileEx(h_, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at);
#else
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
#endif
  }
  ~LockedLog() {
#ifdef _WIN32
    if (h_ == INVALID_HANDLE_VALUE) return;
    OVERLAPPED at{};
    at.OffsetHigh = 0x7fffffff;
    UnlockFileEx(h_, 0, 1, 0, &at);
    CloseHandle(h_);
#else
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
#endif
  }
  bool ok() const {
#ifdef _WIN32
    return h_ != INVALID_HANDLE_VALUE;
#else
    return fd_ >= 0;
#endif
  }
  void append(const std::string& line) {
#ifdef _WIN32
    DWORD n = 0;
    WriteFile(h_, line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
#else
    ssize_t ignored = ::write(fd_, line.data(), line.size());
    (void)ignored;
#endif
  }

 private:
#ifdef _WIN32
  HANDLE h_ = INVALID_HANDLE_VALUE;
#else
  int fd_ = -1;
#endif
};

long process_id() {
#ifdef _WIN32
  return static_cast<long>(GetCurrentProcessId());
#else
  return static_cast<long>(getpid());
#endif
}

// Appends this call to the log and returns the earlier calls (their joined arguments), both under one
// exclusive lock so parallel calls count each other exactly once.
std::vector<std::string> log_call(const std::vector<std::string>& args, std::chrono::nanoseconds mono) {
  std::vector<std::string> earlier;
  std::string path = env("FAKE_ADB_LOG");
  if (path.empty()) return earlier;
  LockedLog log(path);
  if (!log.ok()) return earlier;
  std::istringstream old(read_file(path));
  for (std::string line; std::getline(old, line);) {
    try {
      auto entry = json::parse(line);
      std::string joined;
      for (const auto& a : entry["args"]) joined += (joined.empty() ? "" : " ") + a.get<std::string>();
      earlier.push_back(joined);
    } catch (...) {
    }
  }
  auto wall = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  json entry = {{"time", std::round(wall * 1e6) / 1e6},
                {"mono", static_cast<long long>(mono.count())},
                {"pid", process_id()},
                {"args", args}};
  log.append(entry.dump(-1, ' ', true, json::error_handler_t::replace) + "\n");
  return earlier;
}

void sleep_seconds(double s) {
  if (s > 60) s = 60;
  if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

int answer(const json& rule) {
  if (rule.value("hang", false)) {
    sleep_seconds(60);
    return 1;
  }
  if (rule.contains("delay")) sleep_seconds(rule["delay"].get<double>());
  for (const auto& piece : rule.value("pieces", json::array())) {
    bool to_err = piece.contains("stderr");
    std::string text = piece.value(to_err ? "stderr" : "stdout", "");
    std::FILE* stream = to_err ? stderr : stdout;
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
  }
  std::string out = rule.value("stdout", ""), err = rule.value("stderr", "");
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  std::fflush(stderr);
  if (rule.contains("signal")) {
#ifdef _WIN32
    // A crash ends a Windows program with an exception status, an access violation being the common one.
    ExitProcess(0xC0000005u);
#else
    int sig = rule["signal"].get<int>();
    rlimit no_core{0, 0};  // a test's crash leaves no core file behind
    setrlimit(RLIMIT_CORE, &no_core);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
#endif
  }
  return rule.value("exit", 0);
}

int device_list(bool long_form) {
  std::string text = "List of devices attached\n";
  std::string all = env("FAKE_ADB_DEVICES");
  std::istringstream entries(all);
  int transport = 1;
  for (std::string entry; std::getline(entries, entry, ';');) {
    std::istringstream words(entry);
    std::string serial, state = "device", word, details;
    if (!(words >> serial)) continue;
    words >> state;
    while (words >> word) details += " " + word;
    if (long_form)
      text += serial + std::string(serial.size() < 22 ? 22 - serial.size() : 1, ' ') + state + details +
              " transport_id:" + std::to_string(transport++) + "\n";
    else
      text += serial + "\t" + state + "\n";
  }
  text += "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

int defaults(const std::vector<std::string>& args, const std::string& joined) {
  if (joined == "devices" || joined == "devices -l") return device_list(joined == "devices -l");
  if (joined.ends_with("shell getprop ro.build.version.sdk")) {
    std::puts("33");
    return 0;
  }
  if (joined == "version") {
    std::puts("Android Debug Bridge version 1.0.41\nVersion 35.0.0-fake");
    return 0;
  }
  if (args.size() == 2 && args[0] == "connect") {
    std::printf("connected to %s\n", args[1].c_str());
    return 0;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Stamped first, before the growing log is read. The steady clock is CLOCK_MONOTONIC on Linux and the
  // performance counter on Windows: both are shared by every process of the machine.
  auto started = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  try {
    zelvor::testing::binary_standard_streams();
    std::vector<std::string> all = zelvor::platform::command_line_arguments(argc, argv);
    std::vector<std::string> args(all.begin() + 1, all.end());
    std::string joined;
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    std::vector<std::string> earlier = log_call(args, started);

    std::string script_path = env("FAKE_ADB_SCRIPT");
    if (!script_path.empty()) {
      std::string text = read_file(script_path);
      json rules = text.empty() ? json::array() : json::parse(text);
      for (const auto& rule : rules) {
        if (!rule_matches(rule, joined)) continue;
        if (rule.contains("times")) {
          long seen = 0;
          for (const auto& e : earlier) seen += rule_matches(rule, e) ? 1 : 0;
          if (seen >= rule["times"].get<long>()) continue;
        }
        return answer(rule);
      }
    }
    return defaults(args, joined);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake adb: %s\n", e.what());
    return 99;
  }
}
