/*
 * Provides the sockets, threads and certificates that fake servers are built from. A listener is
 * non-blocking and is waited on together with a cancel handle, so an accept loop can be stopped
 * from another thread. Connections come back as streams that carry the same cancel handle. The
 * thread group lets running threads start further ones while it is being joined, so cancel first
 * and join afterwards. Certificates are cached for the whole process because making an RSA key is
 * slow.
 */
#include "tests/fakes/lib/ios_fake_net.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "ios/io/socket_os.h"
#include "platform/ip_text.h"

namespace zelvor::fakes {

namespace io = ios::io;

Listener Listener::tcp(std::uint16_t port, const std::string& address) {
  auto loopback = platform::parse_ipv4(address);
  if (!loopback || (*loopback >> 24) != 127) throw value_error("Fakes listen on loopback only: " + address);
  int fd = io::open_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
#ifndef _WIN32
  // On Windows the same option would let a second listener share the port.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(*loopback);
  if (fd == io::NO_SOCKET || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd, 16) != 0) {
    io::close_socket(fd);
    throw runtime_error("Cannot listen on " + address + " port " + std::to_string(port));
  }
  // With port 0 the system picks the number at bind, so the real one is read back here.
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  io::set_nonblocking(fd);
  return Listener(fd, ntohs(sa.sin_port), "");
}

Listener Listener::unix_socket(const std::string& path) {
  // bind fails on an existing path, so a socket file left by an earlier run is removed first.
  std::filesystem::remove(path);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The comparison is >= because the terminating zero copied below needs a byte of its own.
  if (path.size() >= sizeof sa.sun_path) throw value_error("Socket path too long: " + path);
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = io::open_socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd == io::NO_SOCKET || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd, 16) != 0) {
    io::close_socket(fd);
    throw runtime_error("Cannot listen on " + path);
  }
  io::set_nonblocking(fd);
  return Listener(fd, 0, path);
}

Listener::Listener(Listener&& o) noexcept : fd_(o.fd_), port_(o.port_), path_(std::move(o.path_)) {
  // The moved-from object gives up the descriptor; otherwise its destructor would close the socket
  // that now belongs to this one.
  o.fd_ = -1;
}
Listener::~Listener() { close(); }
void Listener::close() {
  io::close_socket(fd_);
  fd_ = -1;
}

ios::io::StreamPtr Listener::accept(ios::io::Deadline deadline, ios::io::CancelPtr cancel) {
  for (;;) {
    if (fd_ < 0) throw ios::io::connection_failed("The listener is closed.");
    if (cancel && cancel->cancelled()) throw ios::io::cancelled_error();
    auto now = ios::io::Clock::now();
    if (now >= deadline) throw ios::io::connection_timeout("No connection came in time.");
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    io::SocketWait w[2] = {{fd_, io::CAN_READ, 0},
                           {cancel ? cancel->wait_fd() : io::NO_SOCKET, io::CAN_READ, 0}};
    // Waits in slices of at most 200 ms and then checks cancel and deadline again. The added 1
    // covers the rounding down: with 0.4 ms left the count is 0, and a wait of 0 would spin.
    if (io::wait_sockets(w, 2, static_cast<int>(std::min<long long>(left + 1, 200))) == 0) continue;
    if (cancel && cancel->cancelled()) throw ios::io::cancelled_error();
    int c = io::accept_socket(fd_);
    // The client may have gone between the wait and the accept; then there is no socket and the
    // wait starts over.
    if (c != io::NO_SOCKET) return std::make_unique<ios::io::FdStream>(c, cancel);
  }
}

ios::io::StreamPtr Listener::next(const ios::io::CancelPtr& cancel) {
  for (;;) {
    try {
      return accept(io::after(std::chrono::hours(1)), cancel);
    } catch (const Error& e) {
      // An hour without a client is just a timeout and is waited out again; cancellation or a
      // closed listener ends the caller's loop with null.
      if (e.kind() != Kind::TimeoutError) return nullptr;
    }
  }
}

void ThreadGroup::spawn(std::function<void()> body, std::string name) {
  // The flag is shared, not a plain member, because a Member moves when the vector grows while its
  // thread still has to set it.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  threads_.push_back({std::thread([body = std::move(body), ended] {
                        try {
                          body();
                        } catch (...) {
                        }
                        *ended = true;
                      }),
                      std::move(name), ended});
}

void ThreadGroup::join_all() {
  for (;;) {
    std::vector<Member> threads;
    {
      std::lock_guard lock(mutex_);
      // The threads are taken out under the lock but joined without it, since a running thread may
      // call spawn, which needs the same mutex. The loop repeats until a pass finds none, which
      // catches those started meanwhile.
      threads.swap(threads_);
    }
    if (threads.empty()) return;
    for (auto& t : threads) t.thread.join();
  }
}

std::vector<std::string> ThreadGroup::join_within(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<Member> finished;
    std::vector<std::string> running;
    {
      std::lock_guard lock(mutex_);
      for (auto it = threads_.begin(); it != threads_.end();) {
        // Only threads that have set their flag are taken out, so the join below waits just for
        // their last instructions and cannot exceed the limit by much.
        if (*it->ended) {
          finished.push_back(std::move(*it));
          it = threads_.erase(it);
        } else {
          running.push_back(it->name.empty() ? "a thread" : it->name);
          ++it;
        }
      }
    }
    for (auto& t : finished) t.thread.join();
    // The deadline is tested after a full pass, so a limit of zero still collects the threads
    // already finished.
    if (running.empty() || std::chrono::steady_clock::now() >= deadline) return running;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string read_http_head(io::Stream& s, std::size_t limit) {
  std::string head;
  char c;
  while (head.size() < limit && head.find("\r\n\r\n") == std::string::npos) {
    // Reading single bytes leaves a request body unread in the stream for the caller. A return of
    // 0 means the client closed, and the partial head is returned.
    if (s.read_some(&c, 1, io::after(std::chrono::seconds(20))) == 0) break;
    head += c;
  }
  return head;
}

const Identity& self_signed(const std::string& common_name) {
  static std::mutex m;
  static std::map<std::string, Identity> made;
  // Held while the key is made, so two threads asking for the same name get one identity and not
  // two.
  std::lock_guard lock(m);
  if (auto it = made.find(common_name); it != made.end()) return it->second;
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  Identity id;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  id.certificate_pem.assign(p, static_cast<std::size_t>(n));
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  n = BIO_get_mem_data(b, &p);
  id.private_key_pem.assign(p, static_cast<std::size_t>(n));
  BIO_free(b);
  X509_free(x);
  EVP_PKEY_free(key);
  // The returned reference stays valid because std::map does not move its elements when others are
  // added.
  return made[common_name] = id;
}

std::string scratch_dir(const std::string& name) {
  std::filesystem::path p = std::filesystem::path(ZELVOR_BUILD_DIR) / "scratch" / name;
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p.string();
}

bool have_unix_sockets() {
  // Tries to open such a socket once and keeps the answer for later calls.
  static const bool have = [] {
    int s = io::open_socket(AF_UNIX, SOCK_STREAM, 0);
    io::close_socket(s);
    return s != io::NO_SOCKET;
  }();
  return have;
}

// An empty value differs by platform: _putenv_s removes the variable, while setenv keeps it with
// an empty text.
void set_environment(const std::string& name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name.c_str(), value.c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

}  // namespace zelvor::fakes
