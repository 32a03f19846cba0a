#pragma once
// A tiny HTTP/1.0 file server on 127.0.0.1 for download tests (developer disk images and the like); HTTPS
// when given a server identity.
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/fakes/lib/ios_fake_net.h"

namespace zelvor::fakes {

class FakeFileServer {
 public:
  explicit FakeFileServer(std::optional<Identity> tls = std::nullopt);
  ~FakeFileServer();
  // "http://127.0.0.1:<port>" (https with an identity)
  std::string base() const;
  void put(const std::string& path, const ios::io::Bytes& body);
  // A file whose answer announces `announced` bytes and ends early with `body` (a cut download).
  void put_cut(const std::string& path, const ios::io::Bytes& body, std::size_t announced);
  // A 302 to `location`, as the public image repository answers for its raw files.
  void put_redirect(const std::string& path, const std::string& location);
  std::vector<std::string> requested() const;

 private:
  void loop();
  Listener listener_;
  ios::io::CancelPtr cancel_ = std::make_shared<ios::io::Cancel>();
  mutable std::mutex mutex_;
  std::optional<Identity> tls_;
  std::map<std::string, ios::io::Bytes> files_;
  std::map<std::string, std::size_t> announced_;
  std::map<std::string, std::string> redirects_;
  std::vector<std::string> requested_;
  ThreadGroup threads_;
};

// A stand-in classic developer disk image: a UDIF-shaped file with its "koly" trailer, and a
// 128-byte signature.
ios::io::Bytes fake_developer_image(std::size_t size = 16384, std::uint8_t fill = 0x5a);
ios::io::Bytes fake_image_signature(std::uint8_t fill = 0x42);
// Both in the image cache of the data folder under `home` (home/.brimsel/DeveloperDiskImages/<version>), as a
// worker finds them after an earlier download.
void cache_developer_image(const std::string& home, const std::string& version);

}  // namespace zelvor::fakes
