#include "tests/fakes/lib/fake_phone_process.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "platform/error.h"

namespace zelvor::fakes {

namespace fs = std::filesystem;

FakePhoneProcess::FakePhoneProcess(FakePhoneProcessOptions options) {
  static std::atomic<int> counter{0};
  std::random_device rd;
  dir_ = (fs::temp_directory_path() /
          ("zelvor-phone-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + std::to_string(rd() % 100000)))
             .string();
  fs::create_directories(dir_);
  socket_ = dir_ + "/tunnel.sock";
  events_ = dir_ + "/events.txt";
  mounted_ = dir_ + "/mounted";
  if (options.mounted) std::ofstream(mounted_).put('1');
  platform::ChildOptions co;
  co.argv = {std::string(ZELVOR_FAKES_DIR) + "/fake_phone_net", "--socket", socket_, "--prefix", options.prefix,
             "--rsd-port", std::to_string(options.rsd_port), "--events", events_, "--mounted", mounted_};
  if (!options.refuse_assertion.empty()) co.argv.insert(co.argv.end(), {"--refuse-assertion", options.refuse_assertion});
  co.pipe_stdout = false;
  child_ = platform::Child::start(co);
}

FakePhoneProcess::~FakePhoneProcess() {
  kill();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void FakePhoneProcess::kill() {
  if (child_) {
    child_->kill();
    child_->wait_for(std::chrono::seconds(10));
    child_.reset();
  }
}

void FakePhoneProcess::mount() { std::ofstream(mounted_).put('1'); }

int FakePhoneProcess::connect(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, socket_.c_str(), sizeof sa.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
    ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline) throw timeout_error();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace zelvor::fakes
