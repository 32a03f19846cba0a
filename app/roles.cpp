#include "app/roles.h"

#include <openssl/crypto.h>

#include <iostream>

#include "app/instance.h"
#include "app/log.h"
#include "app/pc_setup.h"
#include "app/selftest.h"
#include "app/window_app.h"
#include "platform/text.h"
#include "platform/arguments.h"
#include "platform/error.h"
#include "platform/streams.h"
#include "worker/worker.h"

namespace zelvor {

Mode choose_mode(const std::vector<std::string>& args) {
  std::string first = args.size() >= 2 ? args[1] : "";
  if (first == "--worker") return Mode::worker;
  if (first == "--pipe-test") return Mode::pipe_test;
  if (has_argument(args, "--selftest")) return Mode::selftest;
  if (first == "--admin-task") return Mode::admin_task;
  if (first == "--setup-prereqs") return Mode::setup_prereqs;
  if (first == "--quit-running") return Mode::quit_running;
  return Mode::window;
}

int pipe_test(std::FILE* in, std::FILE* out) {
  std::string line;
  for (;;) {
    int c = std::getc(in);
    if (c == EOF) {
      if (std::ferror(in)) return 3;
      break;
    }
    // LF, CR LF or a lone CR ends the line.
    if (c == '\n' || c == '\r') break;
    line += static_cast<char>(c);
  }
  std::string answer = "@@pong:" + trim_ascii(line) + "\n";
  if (std::fwrite(answer.data(), 1, answer.size(), out) != answer.size()) return 3;
  if (std::fflush(out) != 0 || std::ferror(out)) return 3;
  return 0;
}

namespace {

int run_worker(const std::vector<std::string>& args) {
  // The worker finds platform, device identifier and link kind at positions 1 to 3.
  std::vector<std::string> rest{args[0]};
  rest.insert(rest.end(), args.begin() + 2, args.end());
  return worker::main(rest);
}

int admin_task(const ProcessSettings& settings, const std::vector<std::string>& args) {
  start_elevated_log(settings);
  return admin_task_role(args);
}

int setup_prereqs(const ProcessSettings& settings) {
  start_elevated_log(settings);
  return setup_prereqs_role();
}

// The installer's and uninstaller's step before they replace or remove the program: the user's running
// instance quits (its phones restored) and is gone, or the exit code is 1. Writes no log: its lines go to
// the installer's.
int quit_running_role(const ProcessSettings& settings) {
  bool gone = quit_running(settings.data_dir, std::chrono::seconds(60),
                           [](const std::string& line) { platform::print_line(line); });
  return gone ? 0 : 1;
}

}  // namespace

int run_mode(const ProcessSettings& settings, const std::vector<std::string>& args) {
  try {
    ensure_streams();
    switch (choose_mode(args)) {
      case Mode::worker:
        return run_worker(args);
      case Mode::pipe_test:
        return pipe_test(stdin, stdout);
      case Mode::selftest:
        return selftest(settings, args);
      case Mode::admin_task:
        return admin_task(settings, std::vector<std::string>(args.begin() + 2, args.end()));
      case Mode::setup_prereqs:
        return setup_prereqs(settings);
      case Mode::quit_running:
        return quit_running_role(settings);
      case Mode::window:
        return window_app(settings);
    }
    return 1;
  } catch (const std::exception& e) {
    std::string text = e.what();
    // One line, whatever the message holds.
    for (char& c : text)
      if (c == '\n' || c == '\r') c = ' ';
    std::string line = kind_name(e) + (text.empty() ? "" : ": " + text) + "\n";
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return 1;
  } catch (...) {
    std::fputs("RuntimeError: unknown failure\n", stderr);
    std::fflush(stderr);
    return 1;
  }
}

int process_main(int argc, char** argv, const SetupOptions& options) {
  // Before anything can use OpenSSL (the token, curl, the phone links): no configuration file named by the
  // environment (OPENSSL_CONF), which could load a module of the user's choosing into every process, the
  // elevated ones included. Later requests to load one, such as curl's, find this done and load nothing.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  // Before anything opens a file: a closed standard descriptor must not be handed to data.json, a log file or
  // a pipe, which would then receive the process's output.
  platform::ensure_streams();
  platform::prepare_process();
  std::vector<std::string> args = platform::command_line_arguments(argc, argv);
  ProcessSettings settings;
  try {
    settings = process_setup(args, options);
  } catch (const std::exception& e) {
    std::string line = kind_name(e) + ": " + e.what() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return run_mode(settings, args);
}

}  // namespace zelvor
