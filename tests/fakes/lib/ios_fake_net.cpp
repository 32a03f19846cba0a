#include "tests/fakes/lib/ios_fake_net.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "platform/ip_text.h"

namespace zelvor::fakes {

Listener Listener::tcp(std::uint16_t port, const std::string& address) {
  auto loopback = platform::parse_ipv4(address);
  if (!loopback || (*loopback >> 24) != 127) throw value_error("Fakes listen on loopback only: " + address);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(*loopback);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    throw runtime_error("Cannot listen on " + address + " port " + std::to_string(port));
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return Listener(fd, ntohs(sa.sin_port), "");
}

Listener Listener::unix_socket(const std::string& path) {
  std::filesystem::remove(path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) throw value_error("Socket path too long: " + path);
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    throw runtime_error("Cannot listen on " + path);
  }
  return Listener(fd, 0, path);
}

Listener::Listener(Listener&& o) noexcept : fd_(o.fd_), port_(o.port_), path_(std::move(o.path_)) { o.fd_ = -1; }
Listener::~Listener() { close(); }
void Listener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

ios::io::StreamPtr Listener::accept(ios::io::Deadline deadline, ios::io::CancelPtr cancel) {
  for (;;) {
    if (fd_ < 0) throw ios::io::connection_failed("The listener is closed.");
    if (cancel && cancel->cancelled()) throw ios::io::cancelled_error();
    auto now = ios::io::Clock::now();
    if (now >= deadline) throw ios::io::connection_timeout("No connection came in time.");
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    pollfd p[2] = {{fd_, POLLIN, 0}, {cancel ? cancel->wait_fd() : -1, POLLIN, 0}};
    int r = ::poll(p, cancel ? 2 : 1, static_cast<int>(std::min<long long>(left + 1, 200)));
    if (r <= 0) continue;
    if (cancel && (p[1].revents & POLLIN)) throw ios::io::cancelled_error();
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return std::make_unique<ios::io::FdStream>(c, cancel);
  }
}

const Identity& self_signed(const std::string& common_name) {
  static std::mutex m;
  static std::map<std::string, Identity> made;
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
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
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
  return made[common_name] = id;
}

std::string scratch_dir(const std::string& name) {
  std::filesystem::path p = std::filesystem::path(ZELVOR_BUILD_DIR) / "scratch" / name;
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p.string();
}

}  // namespace zelvor::fakes
