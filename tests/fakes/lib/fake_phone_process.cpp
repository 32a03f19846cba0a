/*
 * Runs the fake phone's network as a child process and hands out a loopback TCP socket to it. Both
 * sides share a private temporary directory: the child reports its port and events through files
 * there, and a marker file tells it that the instruments service is mounted. The constructor
 * starts the child without waiting; connect() does the waiting.
 */
#include "tests/fakes/lib/fake_phone_process.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "ios/io/io.h"
#include "platform/error.h"
#include "tests/fakes/lib/os.h"

namespace zelvor::fakes {

namespace fs = std::filesystem;

FakePhoneProcess::FakePhoneProcess(FakePhoneProcessOptions options) {
  static std::atomic<int> counter{0};
  std::random_device rd;
  // The counter separates phones within this process, the random parts separate test processes
  // running at once.
  dir_ = (fs::temp_directory_path() / ("zelvor-phone-" + std::to_string(rd() % 1000000) + "-" +
                                       std::to_string(counter++) + "-" + std::to_string(rd() % 100000)))
             .string();
  fs::create_directories(dir_);
  port_file_ = dir_ + "/port";
  events_ = dir_ + "/events.txt";
  mounted_ = dir_ + "/mounted";
  if (options.mounted) std::ofstream(mounted_).put('1');
  platform::ChildOptions co;
  co.argv = {testing::fake_program("fake_phone_net"),
             "--port-file",
             port_file_,
             "--prefix",
             options.prefix,
             "--rsd-port",
             std::to_string(options.rsd_port),
             "--events",
             events_,
             "--mounted",
             mounted_};
  if (!options.refuse_assertion.empty())
    co.argv.insert(co.argv.end(), {"--refuse-assertion", options.refuse_assertion});
  co.argv.insert(co.argv.end(), {"--reset-stream", std::to_string(options.reset_stream), "--legacy-peers",
                                 options.legacy_peers ? "1" : "0"});
  co.pipe_stdout = false;
  co.pipe_stdin = true;  // held open until kill(): the child ends when it ends, also when this process dies
  child_ = platform::Child::start(co);
}

FakePhoneProcess::~FakePhoneProcess() {
  // The child goes first, so that it no longer writes into the directory being removed.
  kill();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void FakePhoneProcess::kill() {
  if (child_) {
    child_->kill();
    child_->wait_for(std::chrono::seconds(10));
    // Makes a second kill() do nothing and lets a later connect() fail at once.
    child_.reset();
  }
}

void FakePhoneProcess::mount() { std::ofstream(mounted_).put('1'); }

int FakePhoneProcess::connect(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The child writes its port once it listens (into a file it then renames, so a port read is whole).
  unsigned port = 0;
  // A missing or empty file fails the read; 0 and 70000 are rejected before the cast to 16 bits.
  while (!(std::ifstream(port_file_) >> port) || port == 0 || port > 65535) {
    if (!child_ || !child_->running())
      throw Error(Kind::ConnectionFailedError, "the fake phone's process ended before it listened");
    if (std::chrono::steady_clock::now() >= deadline) throw timeout_error();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Shares the deadline with the wait above, so a slow start leaves less time here.
  auto s = ios::io::connect_tcp("127.0.0.1", static_cast<std::uint16_t>(port), deadline);
  return static_cast<ios::io::FdStream&>(*s).release();
}

}  // namespace zelvor::fakes
