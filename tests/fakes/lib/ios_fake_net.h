#pragma once
// Loopback building blocks for fake phone peers: listeners on 127.0.0.1 or a UNIX path, and a
// throwaway self-signed certificate for TLS servers.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ios/io/io.h"

namespace zelvor::fakes {

class Listener {
 public:
  // TCP on 127.0.0.1 or another loopback address (port 0: any free port). Refuses any other address.
  static Listener tcp(std::uint16_t port = 0, const std::string& address = "127.0.0.1");
  static Listener unix_socket(const std::string& path);
  Listener(Listener&& o) noexcept;
  Listener& operator=(Listener&&) = delete;
  ~Listener();
  std::uint16_t port() const { return port_; }
  const std::string& path() const { return path_; }
  // Waits for one connection; TimeoutError after the deadline.
  ios::io::StreamPtr accept(ios::io::Deadline deadline, ios::io::CancelPtr cancel = nullptr);
  // Waits for the next connection however long it takes: a server's accept loop. nullptr once `cancel`
  // is triggered or the listener fails.
  ios::io::StreamPtr next(const ios::io::CancelPtr& cancel);
  void close();

 private:
  Listener(int fd, std::uint16_t port, std::string path) : fd_(fd), port_(port), path_(std::move(path)) {}
  int fd_;
  std::uint16_t port_;
  std::string path_;
};

// The threads a fake starts for itself and its connections. Its owner stops what they wait on (a Cancel, a
// flag) and then calls join_all, before the members they use are destroyed.
class ThreadGroup {
 public:
  ~ThreadGroup() { join_all(); }
  // Runs `body` on a thread of its own; what it throws ends only that thread. `name` says what it does.
  void spawn(std::function<void()> body, std::string name = {});
  // Joins every thread, including those started meanwhile.
  void join_all();
  // Joins the threads that end within `limit`, including those started meanwhile; returns the names of
  // those still running then (they stay in the group): a fake stuck on one of its connections says which.
  std::vector<std::string> join_within(std::chrono::milliseconds limit);

 private:
  struct Member {
    std::thread thread;
    std::string name;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex mutex_;
  std::vector<Member> threads_;
};

// An HTTP request's head up to and including its blank line, read a byte at a time (never past it), at
// most `limit` bytes; shorter when the client stops sending.
std::string read_http_head(ios::io::Stream& s, std::size_t limit);

struct Identity {
  std::string certificate_pem;
  std::string private_key_pem;
};
// A self-signed RSA-2048 certificate with the given common name (made once per name and process).
const Identity& self_signed(const std::string& common_name);

// A fresh folder under the build tree for one test (removed first if it exists).
std::string scratch_dir(const std::string& name);

// Whether this system has UNIX stream sockets (Windows 10 has them; Wine has not).
bool have_unix_sockets();

// Sets a variable in this process's environment (what getenv reads on every platform).
void set_environment(const std::string& name, const std::string& value);

}  // namespace zelvor::fakes
