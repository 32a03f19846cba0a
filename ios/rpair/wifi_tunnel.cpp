#include "ios/rpair/wifi_tunnel.h"

#include <thread>

#include "ios/io/socket.h"
#include "ios/rpair/rppairing.h"
#include "ios/tunnel/cdtunnel.h"
#include "ios/tunnel/core_device.h"
#include "platform/error.h"

namespace zelvor::ios::rpair {

namespace {

using Clock = io::Clock;

// What carries the tunnel besides its own stream: the pairing channel stays open while the tunnel lives.
struct Carrier {
  io::StreamPtr control;
  std::unique_ptr<RemotePairing> pairing;
  ~Carrier() {
    if (control) control->close();
  }
};

// The tunnel's byte stream, which also tells the pump to read as soon as the handle is closed: the read
// then fails, the tunnel goes down, and every wait inside it ends.
class CancellableTunnelIo : public StreamTunnelIo {
 public:
  CancellableTunnelIo(io::StreamPtr stream, io::CancelPtr cancel)
      : StreamTunnelIo(std::move(stream)), cancel_(std::move(cancel)) {}
  bool pending() const override { return cancel_->cancelled(); }

 private:
  io::CancelPtr cancel_;
};

std::chrono::milliseconds left_until(io::Deadline deadline) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (ms.count() <= 0) throw io::connection_timeout("The phone did not open the tunnel in time.");
  return ms;
}

// Cancels `cancel` unless it is destroyed within `limit`: bounds the waits that have no deadline of
// their own (the teardown of an open tunnel) or only a per-step one (an opening).
class Watchdog {
 public:
  Watchdog(io::CancelPtr cancel, std::chrono::milliseconds limit) : cancel_(std::move(cancel)) {
    thread_ = std::thread([this, limit] {
      std::unique_lock lock(m_);
      if (!cv_.wait_for(lock, limit, [&] { return done_; })) {
        fired_ = true;
        cancel_->cancel();
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(m_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool fired() {
    std::lock_guard lock(m_);
    return fired_;
  }

 private:
  io::CancelPtr cancel_;
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false, fired_ = false;
  std::thread thread_;
};

}  // namespace

RemotePairingTunnel::RemotePairingTunnel(std::string udid, std::string host, std::uint16_t port,
                                         WifiTunnelOptions options)
    : udid_(std::move(udid)), host_(std::move(host)), port_(port), options_(std::move(options)) {}

RemotePairingTunnel::~RemotePairingTunnel() {
  try {
    close();
  } catch (...) {
  }
}

bool RemotePairingTunnel::is_open() const {
  std::lock_guard lock(mutex_);
  return state_ == State::OPEN;
}

RsdTunnel& RemotePairingTunnel::open(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::IDLE) throw runtime_error("This tunnel handle was opened or closed before.");
    state_ = State::OPENING;
  }
  std::unique_ptr<RsdTunnel> made;
  std::exception_ptr failure;
  bool late = false;
  {
    Watchdog dog(cancel_, limit);
    try {
      made = open_now(limit);
    } catch (...) {
      failure = std::current_exception();
    }
    late = dog.fired();
  }
  if (late) {
    made.reset();
    if (!failure)
      failure = std::make_exception_ptr(io::connection_timeout("The phone did not open the tunnel in time."));
  }
  std::unique_lock lock(mutex_);
  if (!failure && !close_requested_) {
    rsd_ = std::move(made);
    state_ = State::OPEN;
    RsdTunnel& opened = *rsd_;
    lock.unlock();
    changed_.notify_all();
    return opened;
  }
  // Whatever was made is released before anyone waiting for this opening hears that it ended.
  lock.unlock();
  made.reset();
  lock.lock();
  state_ = State::ENDED;
  bool closed = close_requested_;
  lock.unlock();
  changed_.notify_all();
  // A closed handle reports the close and one out of time its time-out, not whatever the cut-off opening
  // ran into.
  if (closed) throw io::cancelled_error();
  if (late) throw io::connection_timeout("The phone did not open the tunnel in time.");
  std::rethrow_exception(failure);
}

void RemotePairingTunnel::close(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  close_requested_ = true;
  switch (state_) {
    case State::IDLE:
      state_ = State::ENDED;
      return;
    case State::ENDED:
      return;
    case State::OPENING:
      cancel_->cancel();
      changed_.wait_for(lock, limit, [&] { return state_ != State::OPENING; });
      return;
    case State::OPEN: {
      std::unique_ptr<RsdTunnel> rsd = std::move(rsd_);
      state_ = State::ENDED;
      lock.unlock();
      {
        Watchdog dog(cancel_, limit);
        rsd.reset();
      }
      cancel_->cancel();
      return;
    }
  }
}

std::unique_ptr<RsdTunnel> RemotePairingTunnel::open_now(std::chrono::milliseconds limit) {
  const io::Deadline deadline = io::after(limit);
  std::optional<RemotePairRecord> record = options_.store.find(udid_);
  if (!record) throw Error(Kind::NotPairedError, "This PC has no Wi-Fi pairing for the phone.");

  auto carrier = std::make_shared<Carrier>();
  carrier->control = io::connect_tcp(host_, port_, deadline, cancel_);
  // Both links live as long as the tunnel; keepalive tells when the phone has left the network.
  io::set_keepalive(carrier->control->native_fd());
  RemotePairingOptions po;
  po.limit = limit;
  po.until = deadline;
  po.host_name = options_.host_name;
  po.store = options_.store;
  carrier->pairing = std::make_unique<RemotePairing>(*carrier->control, udid_, po);
  RemotePairing& pairing = *carrier->pairing;
  pairing.handshake();
  if (pairing.pair_verify(*record) != Verify::ACCEPTED)
    throw pairing_error("The phone refused this PC's Wi-Fi pairing.");
  std::uint16_t listener = pairing.create_tcp_listener();

  io::TlsOptions tls_options;
  tls_options.psk = pairing.session_secret();
  io::StreamPtr tunnel_tcp = io::connect_tcp(host_, listener, deadline, cancel_);
  io::set_keepalive(tunnel_tcp->native_fd());
  io::StreamPtr tls = io::start_tls(std::move(tunnel_tcp), tls_options, deadline);

  // The tunnel handshake is read here rather than by the tunnel, so that closing the handle ends it too.
  tls->write_all(cdtunnel_request(), deadline);
  CdTunnelReader reader;
  std::uint8_t buf[4096];
  std::optional<nlohmann::json> reply;
  while (!(reply = reader.next())) {
    std::size_t n = tls->read_some(buf, sizeof buf, deadline);
    if (n == 0) throw io::connection_failed("The phone closed the tunnel during its handshake.");
    reader.feed(buf, n);
  }
  Bytes rest = reader.take_rest();
  auto tunnel = Tunnel::start(std::make_unique<CancellableTunnelIo>(std::move(tls), cancel_), *reply,
                              std::move(rest), options_.on_down);
  RsdTunnelLimits limits;
  limits.connect = left_until(deadline);
  limits.handshake = left_until(deadline);
  return RsdTunnel::open(std::move(tunnel), carrier, limits);
}

}  // namespace zelvor::ios::rpair
