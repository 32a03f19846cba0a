// A stand-in for "zelvor --worker" that speaks the worker protocol ("@@" + JSON event lines) and behaves
// as its device identifier says, so that link tests can drive every ending of a worker.
//   linkworker --worker PLATFORM DEVICE LINK
// Every command line it reads is appended to $LINKWORKER_DIR/DEVICE.log, after a "start" line per run.
// Behaviours, chosen by the device identifier's first word (before "-"):
//   ok        status, ready; set -> moved; clear -> cleared; stop -> cleared, exit 0; end of input -> exit 0
//   hang      ready, then ignores stop and every other line (killed by the test or the link)
//   stopfail  ready; stop -> error event and exit 1
//   err       error event, then exits 1 at once
//   die       a failure description whose last line holds "Error", exit 1
//   lower     one line holding only lower-case "error", exit 1
//   quiet     exits at once without output
//   status    one status event, then exits 1
//   junk      malformed event lines and a status with invalid UTF-8, then behaves as ok
//   crash     ready, then on the first set a failure line "ValueError: boom" and exit 3
//   stray     ready, a status with a stray byte, then ends (exit 0, no "cleared") on the next line read
//   stall     ready, then reads nothing until $LINKWORKER_DIR/DEVICE.go exists; then behaves as ok
// Whatever the behaviour, while $LINKWORKER_DIR/DEVICE.down exists the worker ends at once without output
// (the phone is away).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

namespace {

std::string g_log;

// Each line is on the disk before the next is read, so a test sees what the worker has read so far.
void log_line(const std::string& line) {
  if (g_log.empty()) return;
  static std::ofstream out(g_log, std::ios::app);
  out << line << "\n" << std::flush;
}

void say(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

bool has(const std::string& line, const std::string& what) { return line.find(what) != std::string::npos; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || std::string(argv[1]) != "--worker") {
    std::fprintf(stderr, "usage: linkworker --worker PLATFORM DEVICE LINK\n");
    return 2;
  }
  std::string device = argv[3];
  if (const char* dir = std::getenv("LINKWORKER_DIR")) g_log = std::string(dir) + "/" + device + ".log";
  log_line("start " + std::string(argv[2]) + " " + argv[4] +
           " adb=" + (std::getenv("ZELVOR_ADB") ? std::getenv("ZELVOR_ADB") : "<unset>"));
  std::string mode = device.substr(0, device.find('-'));
  if (!g_log.empty() && std::ifstream(std::string(std::getenv("LINKWORKER_DIR")) + "/" + device + ".down"))
    return 1;

  if (mode == "quiet") return 0;
  if (mode == "stray") {
    say(R"(@@{"event": "ready"})");
    say("@@{\"event\": \"status\", \"message\": \"Keep \377 awake\"}");
    std::string line;
    std::getline(std::cin, line);
    return 0;
  }
  if (mode == "err") {
    say(R"(@@{"event": "error", "message": "RuntimeError: Developer Mode is off."})");
    return 1;
  }
  if (mode == "die") {
    say("Traceback (most recent call last):");
    say("  in run: something went wrong here");
    say("error: lower case does not count");
    say("  RuntimeError: The phone went away.  ");
    say("error: nor does this one");
    return 1;
  }
  if (mode == "lower") {
    say("error");
    return 1;
  }
  if (mode == "status") {
    say(R"(@@{"event": "status", "message": "Looking for the phone..."})");
    return 1;
  }
  if (mode == "junk") {
    say("@@not json");
    say("@@[1, 2]");
    say(R"(@@{"event": 5})");
    say(R"(@@{"event": "status"})");
    say(R"(@@{"event": "error"})");
    say("@@{\"event\": \"status\", \"message\": \"bad \xff byte\"}");
  } else {
    say(R"(@@{"event": "status", "message": "Starting the phone..."})");
  }
  say(R"(@@{"event": "ready", "message": ""})");

  if (mode == "stall") {
    // A worker that does not read its input until DEVICE.go appears (at most a minute).
    std::string go = std::string(std::getenv("LINKWORKER_DIR")) + "/" + device + ".go";
    for (int i = 0; i < 6000 && !std::ifstream(go); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    log_line(line);
    if (mode == "hang") continue;
    if (has(line, R"("stop")")) {
      if (mode == "stopfail") {
        say(R"(@@{"event": "error", "message": "RuntimeError: The phone did not answer."})");
        return 1;
      }
      say(R"(@@{"event": "cleared", "message": ""})");
      return 0;
    }
    if (has(line, R"("clear")")) say(R"(@@{"event": "cleared", "message": ""})");
    if (has(line, R"("set")")) {
      if (mode == "crash") {
        say("ValueError: boom");
        return 3;
      }
      say(R"(@@{"event": "moved", "message": ""})");
    }
  }
  if (mode == "hang") {
    // Input closed: stay until killed, but never forever.
    std::this_thread::sleep_for(std::chrono::seconds(60));
  }
  return 0;
}
