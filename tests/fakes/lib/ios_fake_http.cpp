/*
 * Serves byte bodies from a map over HTTP/1.0, one connection at a time on a single background
 * thread. Tests fill the maps through the put methods while that thread looks paths up, so both
 * sides take the same mutex. Each request is logged, then answered with a redirect, a file or a
 * 404, and the connection ends with it. The helpers at the end make a disk image and its signature
 * and place them in a cache folder.
 */
#include "tests/fakes/lib/ios_fake_http.h"

#include <filesystem>
#include <fstream>

#include <cstring>

using namespace std::chrono_literals;
namespace io = zelvor::ios::io;

namespace zelvor::fakes {

FakeFileServer::FakeFileServer(std::optional<Identity> tls)
    : listener_(Listener::tcp()), tls_(std::move(tls)) {
  threads_.spawn([this] { loop(); });
}

FakeFileServer::~FakeFileServer() {
  // The cancel must come before the join: the loop waits for connections without end and leaves
  // when next returns null.
  cancel_->cancel();
  threads_.join_all();
}

std::string FakeFileServer::base() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(listener_.port());
}

void FakeFileServer::put_redirect(const std::string& path, const std::string& location) {
  std::lock_guard lock(mutex_);
  redirects_[path] = location;
}

void FakeFileServer::put_cut(const std::string& path, const io::Bytes& body, std::size_t announced) {
  std::lock_guard lock(mutex_);
  files_[path] = body;
  announced_[path] = announced;
}

void FakeFileServer::put(const std::string& path, const io::Bytes& body) {
  std::lock_guard lock(mutex_);
  files_[path] = body;
}

std::vector<std::string> FakeFileServer::requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

void FakeFileServer::loop() {
  while (io::StreamPtr s = listener_.next(cancel_)) {
    // A client that breaks off or fails its handshake ends only its own connection; the loop goes
    // on to the next.
    try {
      if (tls_) {
        io::TlsOptions options;
        options.server = true;
        options.certificate_pem = tls_->certificate_pem;
        options.private_key_pem = tls_->private_key_pem;
        s = io::start_tls(std::move(s), options, io::after(20s));
      }
      std::string head = read_http_head(*s, 8192);
      std::string path = head.substr(0, head.find("\r\n"));
      // For "GET /a.dmg HTTP/1.0" the spaces are at 3 and 10, so the path is the 6 characters from
      // index 4.
      auto sp1 = path.find(' ');
      auto sp2 = path.find(' ', sp1 + 1);
      path = path.substr(sp1 + 1, sp2 - sp1 - 1);
      io::Bytes body;
      bool found = false;
      std::size_t length = 0;
      std::string location;
      {
        // Everything needed is copied under the lock, so a slow client cannot block the put
        // methods during the writes.
        std::lock_guard lock(mutex_);
        requested_.push_back(path);
        if (auto r = redirects_.find(path); r != redirects_.end()) location = r->second;
        if (auto it = files_.find(path); it != files_.end()) {
          body = it->second;
          found = true;
        }
        auto a = announced_.find(path);
        // A length set by put_cut wins over the real size, which makes the client expect more
        // bytes than it gets.
        length = a != announced_.end() ? a->second : body.size();
      }
      std::string status = found ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.0 404 Not Found\r\n";
      // A redirect takes precedence over a file stored under the same path.
      if (!location.empty()) {
        status = "HTTP/1.0 302 Found\r\nLocation: " + location + "\r\n";
        body.clear();
        length = 0;
      }
      std::string headers = status + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
      s->write_all(headers, io::after(20s));
      s->write_all(body, io::after(20s));
    } catch (...) {
    }
  }
}

io::Bytes fake_developer_image(std::size_t size, std::uint8_t fill) {
  io::Bytes b(size, fill);
  // The trailer is the last 512 bytes, so size must be at least 512; with 16384 the mark lands at
  // offset 15872.
  std::memcpy(b.data() + size - 512, "koly", 4);
  return b;
}

io::Bytes fake_image_signature(std::uint8_t fill) { return io::Bytes(128, fill); }

void cache_developer_image(const std::string& home, const std::string& version) {
  auto folder = std::filesystem::path(home) / ".brimsel/DeveloperDiskImages" / version;
  std::filesystem::create_directories(folder);
  auto write = [](const std::filesystem::path& p, const io::Bytes& b) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<long>(b.size()));
  };
  write(folder / "DeveloperDiskImage.dmg", fake_developer_image());
  write(folder / "DeveloperDiskImage.dmg.signature", fake_image_signature());
}

}  // namespace zelvor::fakes
