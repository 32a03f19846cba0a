#pragma once
// The userspace IPv6/TCP stack inside the phone tunnel: one lwIP netif per tunnel (lwIP is one stack
// per process, and each tunnel has its own /64), fed by a pump thread that alone owns the tunnel's byte
// stream and writes each outbound packet with its own write.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zelvor::ios {

using Bytes = std::vector<std::uint8_t>;

// The byte stream under the tunnel (TLS over usbmux or TCP; a socket pair in tests). Used by one thread only.
class TunnelIo {
 public:
  virtual ~TunnelIo() = default;
  // A socket that waits readable (io::wait_sockets) when read_some may make progress.
  virtual int poll_fd() const = 0;
  // Bytes already buffered above the descriptor (TLS records decrypted but not yet read).
  virtual bool pending() const { return false; }
  // Reads at least one byte; 0 at the end of the stream. Raises on failure.
  virtual std::size_t read_some(std::uint8_t* buf, std::size_t size) = 0;
  virtual void write_all(const std::uint8_t* data, std::size_t size) = 0;
  // True when reading and writing may run on two threads at once (plain descriptors; not TLS).
  virtual bool full_duplex() const { return false; }
};

// TunnelIo over plain sockets (one, or one to read and one to write). Owns them.
class FdTunnelIo : public TunnelIo {
 public:
  FdTunnelIo(int read_fd, int write_fd);
  ~FdTunnelIo() override;
  int poll_fd() const override { return read_fd_; }
  std::size_t read_some(std::uint8_t* buf, std::size_t size) override;
  void write_all(const std::uint8_t* data, std::size_t size) override;
  bool full_duplex() const override { return true; }

 private:
  int read_fd_;
  int write_fd_;
};

struct NetstackOptions {
  std::string local_address;  // our tunnel address (fdxx::2)
  std::uint32_t mtu = 1500;
  std::size_t queue_limit = 4096;  // outbound packets waiting for the pump; more are dropped (TCP resends)
  // Called on the pump thread once, when the stream ends or fails (not on a normal close).
  std::function<void(const std::string&)> on_down;
};

class TunnelStream;
class TunnelListener;

// One tunnel's netif and pump. Destroying it stops the pump and removes the netif; streams still open
// fail from then on.
class Netstack {
 public:
  // Starts lwIP once per process (idempotent, thread-safe).
  static void start_lwip();

  Netstack(std::unique_ptr<TunnelIo> io, NetstackOptions options, Bytes already_read = {});
  ~Netstack();
  Netstack(const Netstack&) = delete;
  Netstack& operator=(const Netstack&) = delete;

  bool up() const;
  std::string failure() const;  // why the tunnel went down; empty while up
  std::uint64_t packets_in() const;
  std::uint64_t packets_out() const;

  // A TCP connection to [address]:port through this tunnel. ConnectionFailedError / TimeoutError.
  std::unique_ptr<TunnelStream> connect(const std::string& address, std::uint16_t port,
                                        std::chrono::milliseconds limit);
  // Listens on our tunnel address (the fake phone's side uses this).
  std::unique_ptr<TunnelListener> listen(std::uint16_t port);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// What the service clients above the tunnel (RSD, DTX, check-in) need of a connection.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // At least one byte; 0 at the end of the stream. TimeoutError when `limit` passes first.
  virtual std::size_t read_some(std::uint8_t* buf, std::size_t size, std::chrono::milliseconds limit) = 0;
  virtual void write_all(const std::uint8_t* data, std::size_t size, std::chrono::milliseconds limit) = 0;
  void write_all(const Bytes& b, std::chrono::milliseconds limit) { write_all(b.data(), b.size(), limit); }
  // Exactly `size` bytes; ConnectionFailedError when the stream ends first.
  void read_exact(std::uint8_t* buf, std::size_t size, std::chrono::milliseconds limit);
};

// A TCP stream inside a tunnel. Blocking calls wait in short slices so that a dead tunnel ends them.
class TunnelStream : public ByteStream {
 public:
  TunnelStream(int sock, std::shared_ptr<Netstack::Shared> shared);
  ~TunnelStream();
  TunnelStream(const TunnelStream&) = delete;
  TunnelStream& operator=(const TunnelStream&) = delete;

  // At least one byte; 0 at the end of the stream. TimeoutError when `limit` passes first;
  // ConnectionFailedError when the tunnel or the connection fails.
  std::size_t read_some(std::uint8_t* buf, std::size_t size, std::chrono::milliseconds limit) override;
  void write_all(const std::uint8_t* data, std::size_t size, std::chrono::milliseconds limit) override;
  using ByteStream::write_all;
  void close();

 private:
  friend class Netstack;
  void wait(short events, std::chrono::steady_clock::time_point deadline);
  // After a socket polled ready but had nothing to give: fails when the tunnel is down or the deadline
  // passed, else rests a short slice (polling again would say ready at once).
  void idle(std::chrono::steady_clock::time_point deadline);
  int sock_;
  std::shared_ptr<Netstack::Shared> shared_;
};

class TunnelListener {
 public:
  TunnelListener(int sock, std::shared_ptr<Netstack::Shared> shared);
  ~TunnelListener();
  // The next connection; none when `limit` passes first.
  std::unique_ptr<TunnelStream> accept(std::chrono::milliseconds limit);

 private:
  int sock_;
  std::shared_ptr<Netstack::Shared> shared_;
};

}  // namespace zelvor::ios
