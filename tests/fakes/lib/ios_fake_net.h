#pragma once
// Loopback building blocks for fake phone peers: listeners on 127.0.0.1 or a UNIX path, and a
// throwaway self-signed certificate for TLS servers.
#include <string>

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
  void close();

 private:
  Listener(int fd, std::uint16_t port, std::string path) : fd_(fd), port_(port), path_(std::move(path)) {}
  int fd_;
  std::uint16_t port_;
  std::string path_;
};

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
