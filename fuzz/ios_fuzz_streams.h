#pragma once
// In-memory peers for the iPhone library's fuzz targets: reads hand out the fuzz input (in pieces of
// varying size, as a socket would), writes go nowhere, the end of the input is the end of the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ios/io/io.h"
#include "ios/tunnel/netstack.h"

namespace zelvor::fuzz {

class Feed {
 public:
  Feed(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::size_t read(void* buffer, std::size_t n) {
    std::size_t piece = std::min({n, size_ - at_, std::size_t{1} + (at_ * 7919 + 13) % 4096});
    std::memcpy(buffer, data_ + at_, piece);
    at_ += piece;
    return piece;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_, at_ = 0;
};

class MemoryStream : public ios::io::Stream {
 public:
  MemoryStream(const std::uint8_t* data, std::size_t size) : feed_(data, size) {}
  std::size_t read_some(void* buffer, std::size_t n, ios::io::Deadline) override {
    if (closed_) throw ios::io::connection_failed("closed");
    return feed_.read(buffer, n);
  }
  using Stream::write_all;
  void write_all(const void*, std::size_t, ios::io::Deadline) override {
    if (closed_) throw ios::io::connection_failed("closed");
  }
  void close() noexcept override { closed_ = true; }
  int native_fd() const noexcept override { return -1; }

 private:
  Feed feed_;
  bool closed_ = false;
};

class MemoryByteStream : public ios::ByteStream {
 public:
  MemoryByteStream(const std::uint8_t* data, std::size_t size) : feed_(data, size) {}
  std::size_t read_some(std::uint8_t* buf, std::size_t size, std::chrono::milliseconds) override {
    return feed_.read(buf, size);
  }
  using ByteStream::write_all;
  void write_all(const std::uint8_t*, std::size_t, std::chrono::milliseconds) override {}

 private:
  Feed feed_;
};

}  // namespace zelvor::fuzz
