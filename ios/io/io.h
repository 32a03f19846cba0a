#pragma once
// Byte streams to a phone with deadlines and cancellation, and OpenSSL TLS over any of them.
//
// The API is synchronous: every call blocks the calling thread until it is done, its deadline passes
// (TimeoutError) or its Cancel is triggered (CancelledError). The worker's Boost.Asio loop never calls it
// on the loop thread; it runs each phone exchange on a helper thread and awaits the result (for example
// `co_await asio::co_spawn(pool, ...)` or `asio::post(pool, use_awaitable)`), and cancels with
// Cancel::cancel(), which wakes every blocked call at once and makes later calls fail without touching the
// peer. A Stream is used by one thread at a time.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ios/io/bytes.h"
#include "ios/io/socket.h"
#include "platform/error.h"

namespace zelvor::ios::io {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
inline constexpr Deadline NO_DEADLINE = Deadline::max();
inline Deadline after(std::chrono::milliseconds d) { return Clock::now() + d; }

// Failure kinds used throughout ios/.
inline Error connection_failed(const std::string& message) {
  return Error(Kind::ConnectionFailedError, message);
}
inline Error connection_timeout(const std::string& message) { return Error(Kind::TimeoutError, message); }
inline Error cancelled_error() { return Error(Kind::CancelledError, "The operation was cancelled."); }

// A cancellation switch shared by any number of streams. Once cancelled it stays cancelled.
class Cancel {
 public:
  Cancel();
  ~Cancel();
  Cancel(const Cancel&) = delete;
  Cancel& operator=(const Cancel&) = delete;
  void cancel() noexcept;
  bool cancelled() const noexcept;
  // A socket that becomes readable once cancelled (for wait_sockets).
  int wait_fd() const noexcept { return waker_.socket(); }

 private:
  std::atomic<bool> flag_{false};
  Waker waker_;
};
using CancelPtr = std::shared_ptr<Cancel>;

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads up to n bytes (at least one); returns 0 at the end of the stream.
  virtual std::size_t read_some(void* buffer, std::size_t n, Deadline deadline) = 0;
  virtual void write_all(const void* data, std::size_t n, Deadline deadline) = 0;
  // Releases the connection; later calls fail with ConnectionFailedError. Safe to call twice.
  virtual void close() noexcept = 0;
  // The socket underneath (NO_SOCKET when none).
  virtual int native_fd() const noexcept = 0;

  // Exactly n bytes, or ConnectionFailedError when the peer closes first.
  void read_exact(void* buffer, std::size_t n, Deadline deadline);
  Bytes read_exact(std::size_t n, Deadline deadline);
  void write_all(const Bytes& data, Deadline deadline) { write_all(data.data(), data.size(), deadline); }
  void write_all(const std::string& data, Deadline deadline) {
    write_all(data.data(), data.size(), deadline);
  }
};
using StreamPtr = std::unique_ptr<Stream>;

// A stream over a connected socket that it owns (TCP, UNIX, or the service connection that usbmuxd turns
// into a device connection after Connect).
class FdStream : public Stream {
 public:
  FdStream(int fd, CancelPtr cancel = nullptr);
  ~FdStream() override;
  std::size_t read_some(void* buffer, std::size_t n, Deadline deadline) override;
  using Stream::write_all;
  void write_all(const void* data, std::size_t n, Deadline deadline) override;
  void close() noexcept override;
  int native_fd() const noexcept override { return fd_; }
  // Gives up ownership of the socket.
  int release() noexcept;

 private:
  void wait(short events, Deadline deadline);
  int fd_;
  CancelPtr cancel_;
};

// TCP to host:port (numeric IPv4/IPv6, with "%scope" for link-local, or a name).
StreamPtr connect_tcp(const std::string& host, std::uint16_t port, Deadline deadline,
                      CancelPtr cancel = nullptr);
// A UNIX stream socket (Windows 10 has them too).
StreamPtr connect_unix(const std::string& path, Deadline deadline, CancelPtr cancel = nullptr);

// TLS settings. Client: no server verification (phones present self-signed chains); the certificate and
// key, when given, authenticate us (the pair record's host certificate). Server (fakes): certificate and
// key required. PSK: TLS 1.2 only, PSK ciphers, empty identity.
struct TlsOptions {
  bool server = false;
  std::string certificate_pem;
  std::string private_key_pem;
  Bytes psk;
};

// TLS over another stream, which it owns. The handshake runs in the constructor.
class TlsStream : public Stream {
 public:
  TlsStream(StreamPtr inner, const TlsOptions& options, Deadline deadline);
  ~TlsStream() override;
  std::size_t read_some(void* buffer, std::size_t n, Deadline deadline) override;
  using Stream::write_all;
  void write_all(const void* data, std::size_t n, Deadline deadline) override;
  void close() noexcept override;
  int native_fd() const noexcept override;
  // The peer's certificate in PEM (empty when none).
  std::string peer_certificate_pem() const;
  // Sends close_notify (unless `notify` is false) and hands back the plain stream: lockdown goes back to
  // plain text after StopSession. The side that already received close_notify passes false.
  StreamPtr shutdown_and_release(Deadline deadline, bool notify = true);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

StreamPtr start_tls(StreamPtr inner, const TlsOptions& options, Deadline deadline);

}  // namespace zelvor::ios::io
