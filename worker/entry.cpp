#include <boost/asio.hpp>
#include <csignal>
#include <cstdio>

#include "platform/text.h"
#include "ios/io/trace.h"
#include "platform/error.h"
#include "worker/emit.h"
#include "worker/runs.h"
#include "worker/worker.h"

namespace zelvor::worker {

namespace asio = boost::asio;

bool is_cancellation(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

namespace {

Task<> run_and_report(std::string platform, std::string device, std::string link, Inbox& inbox,
                      Events& events) {
  std::exception_ptr failure;
  try {
    if (platform == "android")
      co_await run_android(device, inbox, events);
    else
      co_await run_ios(device, link, inbox, events);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    events.emit("cleared");
  } else if (!is_cancellation(failure)) {
    events.emit("error", trim_ascii(kind_name(failure) + ": " + message_of(failure)));
  }
}

}  // namespace

int main(const std::vector<std::string>& args) {
  if (args.size() < 4) throw runtime_error("The worker needs three arguments: platform, device and link.");
  const std::string platform = args[1], device = args[2], link = args[3];
#ifdef SIGPIPE
  // An application that went away must not kill the worker on its next event line: the worker still has
  // to give the phone its real location back once it sees the end of its input.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  // None is ever destroyed: the reader thread may still be blocked on input, and an abandoned phone call
  // may still post its completion to the loop or write a status line, when the process ends.
  static Inbox* inbox = nullptr;
  static asio::io_context* loop = nullptr;
  static Events* events = nullptr;
  // ios-trace-<device>.log when ZELVOR_IOS_TRACE=1: what a phone that does not connect said.
  if (platform == "ios") ios::io::start_trace_from_environment(device);
  inbox = new Inbox();
  loop = new asio::io_context(1);
  events = new StandardOutput();
  asio::co_spawn(*loop, run_and_report(platform, device, link, *inbox, *events), [](std::exception_ptr) {});
  loop->run();
  std::fflush(stdout);
  return 0;
}

}  // namespace zelvor::worker
