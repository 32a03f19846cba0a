// Runs pieces of the application's start-up in a process of its own, for tests whose subject is the
// process's standard descriptors.
//   startup_probe log compiled|dev   process set-up, start_log, then one line on each of stdout and stderr
//   startup_probe streams            descriptor identities before and after stream repair, then the number a
//                                    newly opened file gets
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "app/log.h"
#include "app/settings.h"
#include "platform/streams.h"

namespace {

std::string identity(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return "closed";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "log" && argc > 2) {
    std::vector<std::string> args(argv, argv + argc);
    zelvor::start_log(zelvor::process_setup(args, {.compiled = std::string(argv[2]) == "compiled"}));
    zelvor::platform::print_line("out line");
    std::fputs("err line\n", stderr);
    return 0;
  }
  if (mode == "streams") {
    std::string before = identity(0) + " " + identity(1) + " " + identity(2);
    zelvor::platform::ensure_streams();
    std::string after = identity(0) + " " + identity(1) + " " + identity(2);
    int fd = open("/dev/null", O_RDONLY);
    std::string line = "before " + before + "\nafter " + after + "\nnull " + identity(fd) + "\nnext " +
                       std::to_string(fd) + "\n";
    // Standard output may itself have been closed at start: then the answer goes to the file named by
    // STARTUP_PROBE_OUT, opened only now, after the repair.
    if (const char* file = std::getenv("STARTUP_PROBE_OUT")) {
      int o = open(file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
      (void)!write(o, line.data(), line.size());
      close(o);
    } else {
      (void)!write(1, line.data(), line.size());
    }
    return 0;
  }
  std::fputs("usage: startup_probe log compiled|dev | streams\n", stderr);
  return 2;
}
