// Only lwIP's socket names here (its header brings the system's on POSIX, its own on Windows): the
// tunnel's own byte stream goes through ios/io/socket.h, which includes no system header.
#include "ios/tunnel/netstack.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <thread>

extern "C" {
#include "lwip/ip.h"
#include "lwip/ip6_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/sockets.h"
#include "lwip/tcpip.h"
}

#include "ios/io/socket.h"
#include "ios/tunnel/cdtunnel.h"
#include "platform/error.h"

namespace zelvor::ios {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int SLICE_MS = 100;
// How long a stream rests when its socket polled ready yet had nothing to give (or take).
constexpr auto IDLE_SLICE = std::chrono::milliseconds(10);

Error connection_failed(const std::string& message) { return Error(Kind::ConnectionFailedError, message); }

// The packaged library may have been built with lwIP's own O_NONBLOCK (1) instead of the C library's.
int lwip_nonblock_flag = 0;

// Service messages are small request/answer exchanges: waiting to coalesce them only adds delay.
void set_nodelay(int sock) {
  int one = 1;
  lwip_setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void set_nonblocking(int sock) {
  set_nodelay(sock);
  if (lwip_nonblock_flag == 0) {
    if (lwip_fcntl(sock, F_SETFL, O_NONBLOCK) == 0) {
      lwip_nonblock_flag = O_NONBLOCK;
      return;
    }
    if (lwip_fcntl(sock, F_SETFL, 1) == 0) {
      lwip_nonblock_flag = 1;
      return;
    }
    throw runtime_error("The tunnel socket cannot be made non-blocking.");
  }
  if (lwip_fcntl(sock, F_SETFL, lwip_nonblock_flag) != 0)
    throw runtime_error("The tunnel socket cannot be made non-blocking.");
}

// lwIP built without LWIP_NETCONN_FULLDUPLEX (Debian's, and ours for Windows) frees a socket number in
// lwip_close before the closed connection's last events are posted by that number: a socket made at that
// moment on another thread takes them and polls ready with nothing to read. Sockets are made and closed
// one at a time, for every tunnel of the process (lwIP has one socket table).
std::mutex socket_table_mutex;

int make_socket() {
  std::lock_guard lock(socket_table_mutex);
  return lwip_socket(AF_INET6, SOCK_STREAM, 0);
}

int accept_socket(int listener) {
  std::lock_guard lock(socket_table_mutex);
  return lwip_accept(listener, nullptr, nullptr);
}

void close_socket(int sock) {
  std::lock_guard lock(socket_table_mutex);
  lwip_close(sock);
}

bool would_block(int error) { return error == EWOULDBLOCK || error == EAGAIN || error == EINTR; }

bool is_noise(const std::uint8_t* p, std::size_t n) {
  // Multicast listener reports and router/neighbour discovery mean nothing on a point-to-point tunnel.
  if (n < 41 || p[6] != 58) return false;
  std::uint8_t type = p[40];
  return (type >= 130 && type <= 137) || type == 143;
}

}  // namespace

struct Netstack::Shared {
  std::unique_ptr<TunnelIo> io;
  NetstackOptions options;
  struct netif netif {};
  bool netif_added = false;
  ip6_addr_t local{};
  std::uint8_t local_bytes[16]{};

  std::mutex queue_mutex;
  std::condition_variable queue_cv;
  std::deque<Bytes> queue;
  io::Waker wake;  // packets queued for a pump that reads and writes on one thread

  std::atomic<bool> is_up{true};
  std::atomic<bool> stopping{false};
  mutable std::mutex failure_mutex;
  std::string failure;
  std::atomic<std::uint64_t> in{0}, out{0};
  std::thread reader, writer;
  Bytes initial;

  void go_down(const std::string& why) {
    bool was = is_up.exchange(false);
    {
      std::lock_guard lock(failure_mutex);
      if (failure.empty()) failure = why;
    }
    queue_cv.notify_all();
    if (was && !stopping && options.on_down) {
      try {
        options.on_down(why);
      } catch (...) {
      }
    }
  }

  void inject(const Bytes& packet) {
    if (packet.size() < 40 || std::memcmp(packet.data() + 24, local_bytes, 16) != 0) return;
    // PBUF_RAM: the packaged library's pool elements are smaller than its headers claim.
    struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
    if (!p) return;
    pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size()));
    // Straight into the stack under the core lock: the tcpip mailbox would drop bursts, and every
    // drop costs a retransmission timeout.
    LOCK_TCPIP_CORE();
    if (netif.input(p, &netif) != ERR_OK) pbuf_free(p);
    UNLOCK_TCPIP_CORE();
    ++in;
  }

  void drain(std::deque<Bytes>& batch) {
    for (auto& packet : batch) {
      io->write_all(packet.data(), packet.size());  // one write per packet: the phone reads by packet
      ++out;
    }
    batch.clear();
  }

  void take_batch(std::deque<Bytes>& batch) {
    std::lock_guard lock(queue_mutex);
    batch.swap(queue);
  }

  void reader_loop() {
    try {
      Ipv6Splitter splitter;
      splitter.feed(initial.data(), initial.size());
      while (auto pk = splitter.next()) inject(*pk);
      std::vector<std::uint8_t> buf(65536);
      std::deque<Bytes> batch;
      bool duplex = io->full_duplex();
      io::SocketWait waits[2] = {{io->poll_fd(), io::CAN_READ, 0}, {wake.socket(), io::CAN_READ, 0}};
      while (!stopping) {
        bool readable = io->pending();
        if (!readable) {
          io::wait_sockets(waits, duplex ? 1 : 2, SLICE_MS);
          if (waits[1].ready) wake.drain();
          readable = waits[0].ready != 0;
        }
        if (stopping) break;
        if (!duplex) {
          take_batch(batch);
          drain(batch);
        }
        if (!readable) continue;
        std::size_t n = io->read_some(buf.data(), buf.size());
        if (n == 0) {
          go_down("The phone closed the tunnel.");
          return;
        }
        splitter.feed(buf.data(), n);
        while (auto pk = splitter.next()) inject(*pk);
      }
      // On a normal close, what is queued (the FINs of streams just closed) still goes out, however the
      // stop fell between this thread's steps.
      if (!duplex) {
        take_batch(batch);
        drain(batch);
      }
    } catch (const std::exception& e) {
      go_down(std::string("The tunnel failed: ") + e.what());
    } catch (...) {
      go_down("The tunnel failed.");
    }
  }

  void writer_loop() {
    try {
      std::deque<Bytes> batch;
      for (;;) {
        {
          std::unique_lock lock(queue_mutex);
          queue_cv.wait(lock, [&] { return stopping || !is_up || !queue.empty(); });
          if (!is_up) return;
          // On a normal close, what is queued (the FINs of streams just closed) still goes out.
          if (stopping && queue.empty()) return;
          batch.swap(queue);
        }
        drain(batch);
      }
    } catch (const std::exception& e) {
      go_down(std::string("The tunnel failed: ") + e.what());
    } catch (...) {
      go_down("The tunnel failed.");
    }
  }
};

namespace {

err_t netif_output(struct netif* nif, struct pbuf* p, const ip6_addr_t*) {
  auto* s = static_cast<Netstack::Shared*>(nif->state);
  if (!s->is_up) return ERR_OK;
  Bytes packet(p->tot_len);
  pbuf_copy_partial(p, packet.data(), p->tot_len, 0);
  if (is_noise(packet.data(), packet.size())) return ERR_OK;
  {
    std::lock_guard lock(s->queue_mutex);
    if (s->queue.size() >= s->options.queue_limit) return ERR_OK;  // dropped; TCP sends it again
    s->queue.push_back(std::move(packet));
  }
  if (s->io->full_duplex())
    s->queue_cv.notify_one();
  else
    s->wake.wake();
  return ERR_OK;
}

err_t netif_init_fn(struct netif* nif) {
  auto* s = static_cast<Netstack::Shared*>(nif->state);
  nif->name[0] = 't';
  nif->name[1] = 'n';
  nif->output_ip6 = netif_output;
  nif->mtu = static_cast<u16_t>(std::min<std::uint32_t>(s->options.mtu, 65535));
  nif->flags = 0;  // point-to-point: no link layer, no neighbour discovery, no MLD
  return ERR_OK;
}

// Waits until the tcpip thread has handled everything queued before this call.
void tcpip_barrier() {
  std::promise<void> done;
  auto fn = [](void* arg) { static_cast<std::promise<void>*>(arg)->set_value(); };
  if (tcpip_callback(fn, &done) == ERR_OK) done.get_future().wait();
}

}  // namespace

void Netstack::start_lwip() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::promise<void> ready;
    tcpip_init([](void* arg) { static_cast<std::promise<void>*>(arg)->set_value(); }, &ready);
    ready.get_future().wait();
  });
}

FdTunnelIo::FdTunnelIo(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}

FdTunnelIo::~FdTunnelIo() {
  io::close_socket(read_fd_);
  if (write_fd_ != read_fd_) io::close_socket(write_fd_);
}

std::size_t FdTunnelIo::read_some(std::uint8_t* buf, std::size_t size) {
  for (;;) {
    std::ptrdiff_t n = io::socket_recv(read_fd_, buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    io::SocketFailure f = io::socket_failure();
    if (f.status == io::SocketStatus::Interrupted) continue;
    if (f.status == io::SocketStatus::Reset) return 0;
    if (f.status == io::SocketStatus::Again) {
      io::SocketWait w{read_fd_, io::CAN_READ, 0};
      io::wait_sockets(&w, 1, SLICE_MS);
      continue;
    }
    throw runtime_error("Reading the tunnel failed: " + f.text);
  }
}

void FdTunnelIo::write_all(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    std::ptrdiff_t n = io::socket_send(write_fd_, data, size);
    if (n < 0) {
      io::SocketFailure f = io::socket_failure();
      if (f.status == io::SocketStatus::Interrupted) continue;
      if (f.status == io::SocketStatus::Again) {
        io::SocketWait w{write_fd_, io::CAN_WRITE, 0};
        io::wait_sockets(&w, 1, SLICE_MS);
        continue;
      }
      throw runtime_error("Writing the tunnel failed: " + f.text);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

Netstack::Netstack(std::unique_ptr<TunnelIo> io, NetstackOptions options, Bytes already_read)
    : shared_(std::make_shared<Shared>()) {
  start_lwip();
  auto& s = *shared_;
  s.io = std::move(io);
  s.options = std::move(options);
  s.initial = std::move(already_read);
  if (!ip6addr_aton(s.options.local_address.c_str(), &s.local))
    throw value_error("The tunnel address is not IPv6: " + s.options.local_address);
  std::memcpy(s.local_bytes, s.local.addr, 16);  // lwIP keeps the words in network order

  LOCK_TCPIP_CORE();
  struct netif* added = netif_add_noaddr(&s.netif, &s, netif_init_fn, ip_input);
  if (added) {
    s.netif.ip6_autoconfig_enabled = 0;
    netif_ip6_addr_set(&s.netif, 0, &s.local);
    netif_ip6_addr_set_state(&s.netif, 0, IP6_ADDR_PREFERRED);
    netif_set_up(&s.netif);
    netif_set_link_up(&s.netif);
    s.netif_added = true;
  }
  UNLOCK_TCPIP_CORE();
  if (!added) throw runtime_error("The tunnel interface could not be added.");
  if (s.io->full_duplex()) s.writer = std::thread([sh = shared_.get()] { sh->writer_loop(); });
  s.reader = std::thread([sh = shared_.get()] { sh->reader_loop(); });
}

Netstack::~Netstack() {
  auto& s = *shared_;
  s.stopping = true;
  s.queue_cv.notify_all();
  s.wake.wake();
  if (s.writer.joinable()) s.writer.join();
  if (s.reader.joinable()) s.reader.join();
  {
    std::lock_guard lock(s.failure_mutex);
    if (s.failure.empty()) s.failure = "The tunnel is closed.";
  }
  s.is_up = false;
  // Packets handed to the tcpip thread name this netif: let them pass before it goes.
  tcpip_barrier();
  LOCK_TCPIP_CORE();
  if (s.netif_added) netif_remove(&s.netif);
  s.netif_added = false;
  UNLOCK_TCPIP_CORE();
  s.io.reset();
}

bool Netstack::up() const { return shared_->is_up; }

std::string Netstack::failure() const {
  std::lock_guard lock(shared_->failure_mutex);
  return shared_->is_up ? std::string{} : shared_->failure;
}

std::uint64_t Netstack::packets_in() const { return shared_->in; }
std::uint64_t Netstack::packets_out() const { return shared_->out; }

std::unique_ptr<TunnelStream> Netstack::connect(const std::string& address, std::uint16_t port,
                                                std::chrono::milliseconds limit) {
  if (!up()) throw connection_failed(failure());
  ip6_addr_t target;
  if (!ip6addr_aton(address.c_str(), &target)) throw value_error("Not an IPv6 address: " + address);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = lwip_htons(port);
  std::memcpy(&sa.sin6_addr, target.addr, 16);
  int sock = make_socket();
  if (sock < 0) throw runtime_error("No tunnel socket is free.");
  auto stream = std::make_unique<TunnelStream>(sock, shared_);
  set_nonblocking(sock);
  auto refused = [&] {
    return connection_failed("Could not connect to port " + std::to_string(port) + " through the tunnel.");
  };
  int r = lwip_connect(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (r != 0 && errno != EINPROGRESS && errno != EWOULDBLOCK) throw refused();
  auto deadline = Clock::now() + limit;
  for (;;) {
    if (!shared_->is_up) throw connection_failed(failure());
    pollfd pfd{sock, POLLOUT, 0};
    if (lwip_poll(&pfd, 1, SLICE_MS) > 0) {
      int err = 0;
      socklen_t len = sizeof err;
      lwip_getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0 || (pfd.revents & (POLLERR | POLLHUP))) throw refused();
      // Writable is only a hint (a stray event may say so): connecting again tells connected (EISCONN)
      // from still under way (EALREADY).
      if (lwip_connect(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 || errno == EISCONN)
        return stream;
      if (errno != EALREADY && errno != EINPROGRESS && !would_block(errno)) throw refused();
      stream->idle(deadline);
      continue;
    }
    if (Clock::now() >= deadline) throw timeout_error();
  }
}

std::unique_ptr<TunnelListener> Netstack::listen(std::uint16_t port) {
  int sock = make_socket();
  if (sock < 0) throw runtime_error("No tunnel socket is free.");
  auto listener = std::make_unique<TunnelListener>(sock, shared_);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = lwip_htons(port);
  std::memcpy(&sa.sin6_addr, shared_->local_bytes, 16);
  if (lwip_bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || lwip_listen(sock, 8) != 0)
    throw runtime_error("Cannot listen on tunnel port " + std::to_string(port) + ".");
  set_nonblocking(sock);
  return listener;
}

TunnelStream::TunnelStream(int sock, std::shared_ptr<Netstack::Shared> shared)
    : sock_(sock), shared_(std::move(shared)) {}

TunnelStream::~TunnelStream() { close(); }

void TunnelStream::close() {
  if (sock_ >= 0) close_socket(sock_);
  sock_ = -1;
}

void TunnelStream::idle(Clock::time_point deadline) {
  if (!shared_->is_up) {
    std::lock_guard lock(shared_->failure_mutex);
    throw connection_failed(shared_->failure);
  }
  auto now = Clock::now();
  if (now >= deadline) throw timeout_error();
  std::this_thread::sleep_for(std::min<Clock::duration>(IDLE_SLICE, deadline - now));
}

void TunnelStream::wait(short events, Clock::time_point deadline) {
  for (;;) {
    if (sock_ < 0) throw connection_failed("The tunnel stream is closed.");
    bool up = shared_->is_up;
    // What came in before the tunnel went down (the last answer, the peer's FIN) is still read; the
    // packets are in the stack by then, since they enter it on the pump's thread before it sees the end.
    if (up || events == POLLIN) {
      pollfd pfd{sock_, events, 0};
      if (lwip_poll(&pfd, 1, up ? SLICE_MS : 0) > 0) return;
    }
    if (!up) {
      std::lock_guard lock(shared_->failure_mutex);
      throw connection_failed(shared_->failure);
    }
    if (Clock::now() >= deadline) throw timeout_error();
  }
}

std::size_t TunnelStream::read_some(std::uint8_t* buf, std::size_t size, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    wait(POLLIN, deadline);
    ssize_t n = lwip_recv(sock_, buf, size, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return 0;
    if (would_block(errno)) {
      idle(deadline);
      continue;
    }
    if (errno == ENOTCONN || errno == ECONNRESET) return 0;
    throw connection_failed("The connection through the tunnel failed.");
  }
}

void ByteStream::read_exact(std::uint8_t* buf, std::size_t size, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (size > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    std::size_t n = read_some(buf, size, std::max(left, std::chrono::milliseconds(0)));
    if (n == 0) throw connection_failed("The phone closed the connection.");
    buf += n;
    size -= n;
  }
}

void TunnelStream::write_all(const std::uint8_t* data, std::size_t size, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (size > 0) {
    wait(POLLOUT, deadline);
    ssize_t n = lwip_send(sock_, data, size, 0);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && would_block(errno)) {
      idle(deadline);
      continue;
    }
    throw connection_failed("The connection through the tunnel failed.");
  }
}

TunnelListener::TunnelListener(int sock, std::shared_ptr<Netstack::Shared> shared)
    : sock_(sock), shared_(std::move(shared)) {}

TunnelListener::~TunnelListener() {
  if (sock_ >= 0) close_socket(sock_);
}

std::unique_ptr<TunnelStream> TunnelListener::accept(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    if (!shared_->is_up) return nullptr;
    pollfd pfd{sock_, POLLIN, 0};
    if (lwip_poll(&pfd, 1, SLICE_MS) > 0) {
      int s = accept_socket(sock_);
      if (s >= 0) {
        auto stream = std::make_unique<TunnelStream>(s, shared_);
        set_nonblocking(s);
        return stream;
      }
      // Readable with nothing to accept: rest a moment rather than spin.
      std::this_thread::sleep_for(IDLE_SLICE);
    }
    if (Clock::now() >= deadline) return nullptr;
  }
}

}  // namespace zelvor::ios
