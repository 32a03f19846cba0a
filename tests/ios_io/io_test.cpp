/*
 * Exercises the byte streams over real local sockets: TCP, UNIX sockets, and TLS with certificates
 * or a shared key. In most tests a Listener is opened first, a thread accepts one connection and
 * plays the peer, and the test body connects as the client. Ending with peer.get() joins that
 * thread and rethrows what failed in it, so a peer's error fails the test too. Failures are
 * compared by kind name through kind_of, which gives "no failure" when nothing was thrown. Nearly
 * all waits have generous deadlines, so a short one marks what is being tested.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tests/fakes/lib/failure_kind.h"
#include "ios/io/io.h"
#include "tests/fakes/lib/ios_fake_net.h"

using namespace std::chrono_literals;
using namespace zelvor;
using namespace zelvor::ios;
using fakes::Listener;

namespace {

using fakes::kind_of;

// Runs `serve` on the next accepted connection in a thread; the future carries its failure.
std::future<void> serve_once(Listener& l, std::function<void(io::Stream&)> serve) {
  // The listener is captured by reference and must outlive the future, so tests declare it first.
  // The accepted stream belongs to this thread and is destroyed when serve returns, which is how a
  // peer that returns early hangs up.
  return std::async(std::launch::async, [&l, serve] {
    auto s = l.accept(io::after(20s));
    serve(*s);
  });
}
// Hands the stream itself over, for peers that wrap it in TLS: TlsStream takes ownership of the
// stream below it.
std::future<void> serve_owned(Listener& l, std::function<void(io::StreamPtr)> serve) {
  return std::async(std::launch::async, [&l, serve] { serve(l.accept(io::after(20s))); });
}

}  // namespace

TEST(IoTcp, EchoesBytesBothWays) {
  auto l = Listener::tcp();
  auto peer = serve_once(l, [](io::Stream& s) {
    auto got = s.read_exact(5, io::after(20s));
    s.write_all(got, io::after(20s));
  });
  auto s = io::connect_tcp("127.0.0.1", l.port(), io::after(20s));
  s->write_all(std::string("hello"), io::after(20s));
  auto back = s->read_exact(5, io::after(20s));
  EXPECT_EQ(std::string(back.begin(), back.end()), "hello");
  peer.get();
}

TEST(IoTcp, SilentPeerTimesOutAtTheDeadline) {
  auto l = Listener::tcp();
  std::promise<void> done;
  // The peer holds the connection open without a word; if it returned, the client would see a
  // closed connection instead of a timeout. The wait is bounded because the future's destructor
  // joins the thread, and a test that stopped early would otherwise hang there.
  auto peer = serve_once(l, [&](io::Stream&) { done.get_future().wait_for(20s); });
  auto s = io::connect_tcp("127.0.0.1", l.port(), io::after(20s));
  auto start = io::Clock::now();
  EXPECT_EQ(kind_of([&] { s->read_exact(1, io::after(200ms)); }), "TimeoutError");
  // The bound sits 10 ms under the deadline to leave room for timer rounding. It catches a read
  // that gives up early.
  EXPECT_GE(io::Clock::now() - start, 190ms);
  done.set_value();
  peer.get();
}

TEST(IoTcp, PeerClosingEarlyIsAConnectionFailure) {
  auto l = Listener::tcp();
  auto peer = serve_once(l, [](io::Stream& s) { s.write_all(std::string("ab"), io::after(20s)); });
  auto s = io::connect_tcp("127.0.0.1", l.port(), io::after(20s));
  // Joining first makes sure both bytes are sent and the peer is gone. The read then finds 2 of
  // its 4 bytes and the end of the stream, which must be a failure, not a short result.
  peer.get();
  EXPECT_EQ(kind_of([&] { s->read_exact(4, io::after(20s)); }), "ConnectionFailedError");
}

TEST(IoTcp, RefusedPortIsAConnectionFailure) {
  std::uint16_t port;
  {
    // The listener exists only to obtain a port number that was free a moment ago. The inner scope
    // closes it, so nothing is listening when the connect below is tried.
    auto l = Listener::tcp();
    port = l.port();
  }
  EXPECT_EQ(kind_of([&] { io::connect_tcp("127.0.0.1", port, io::after(20s)); }), "ConnectionFailedError");
}

TEST(IoTcp, CancelWakesABlockedReadAndStaysCancelled) {
  auto l = Listener::tcp();
  std::promise<void> done;
  auto peer = serve_once(l, [&](io::Stream&) { done.get_future().wait_for(20s); });
  auto cancel = std::make_shared<io::Cancel>();
  auto s = io::connect_tcp("127.0.0.1", l.port(), io::after(20s), cancel);
  // With no deadline on the read, only the cancel can end it.
  auto reader =
      std::async(std::launch::async, [&] { return kind_of([&] { s->read_exact(1, io::NO_DEADLINE); }); });
  // A timeout here shows that the reader is still blocked, so the cancel below has something to
  // wake.
  EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
  cancel->cancel();
  ASSERT_EQ(reader.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(reader.get(), "CancelledError");
  EXPECT_TRUE(cancel->cancelled());
  // Cancelling is lasting: a write with plenty of time left fails as well, with the cancel as its
  // reason.
  EXPECT_EQ(kind_of([&] { s->write_all(std::string("x"), io::after(20s)); }), "CancelledError");
  done.set_value();
  peer.get();
}

TEST(IoTcp, ClosedStreamRefusesFurtherUse) {
  auto l = Listener::tcp();
  auto peer = serve_once(l, [](io::Stream&) {});
  auto s = io::connect_tcp("127.0.0.1", l.port(), io::after(20s));
  s->close();
  // Closing twice must be harmless. Afterwards the descriptor reads -1, so a number the system may
  // have given to another socket is not used by mistake.
  s->close();
  EXPECT_EQ(s->native_fd(), -1);
  EXPECT_EQ(kind_of([&] { s->read_exact(1, io::after(1s)); }), "ConnectionFailedError");
  peer.get();
}

TEST(IoUnix, ConnectsToAUnixSocket) {
  if (!fakes::have_unix_sockets()) GTEST_SKIP() << "this system has no UNIX sockets (Wine)";
  auto dir = fakes::scratch_dir("io_unix");
  auto l = Listener::unix_socket(dir + "/s.sock");
  auto peer = serve_once(l, [](io::Stream& s) { s.write_all(std::string("ok"), io::after(20s)); });
  auto s = io::connect_unix(dir + "/s.sock", io::after(20s));
  auto got = s->read_exact(2, io::after(20s));
  EXPECT_EQ(std::string(got.begin(), got.end()), "ok");
  peer.get();
  EXPECT_EQ(kind_of([&] { io::connect_unix(dir + "/missing.sock", io::after(1s)); }),
            "ConnectionFailedError");
}

TEST(IoTls, CertificateClientAndServerExchangeDataAndSeeEachOther) {
  auto l = Listener::tcp();
  const auto& server_id = fakes::self_signed("fake-phone");
  const auto& client_id = fakes::self_signed("host");
  std::string client_cert_seen_by_server;
  // The string is written in the peer's thread and read only after peer.get(), which orders the
  // two accesses; moving that check above the join would be a data race.
  auto peer = serve_owned(l, [&](io::StreamPtr raw) {
    io::TlsStream tls(std::move(raw), {true, server_id.certificate_pem, server_id.private_key_pem, {}},
                      io::after(20s));
    client_cert_seen_by_server = tls.peer_certificate_pem();
    auto got = tls.read_exact(4, io::after(20s));
    tls.write_all(got, io::after(20s));
  });
  auto s = io::start_tls(io::connect_tcp("127.0.0.1", l.port(), io::after(20s)),
                         {false, client_id.certificate_pem, client_id.private_key_pem, {}}, io::after(20s));
  s->write_all(std::string("ping"), io::after(20s));
  auto back = s->read_exact(4, io::after(20s));
  EXPECT_EQ(std::string(back.begin(), back.end()), "ping");
  // start_tls returns a general stream pointer, but the object behind it is a TlsStream, which the
  // cast relies on.
  EXPECT_EQ(static_cast<io::TlsStream&>(*s).peer_certificate_pem(), server_id.certificate_pem);
  peer.get();
  EXPECT_EQ(client_cert_seen_by_server, client_id.certificate_pem);
}

TEST(IoTls, ShutdownHandsBackThePlainStream) {
  auto l = Listener::tcp();
  const auto& id = fakes::self_signed("fake-phone");
  auto peer = serve_owned(l, [&](io::StreamPtr raw) {
    io::TlsStream tls(std::move(raw), {true, id.certificate_pem, id.private_key_pem, {}}, io::after(20s));
    std::uint8_t b;
    EXPECT_EQ(tls.read_some(&b, 1, io::after(20s)), 0u);  // the client's close_notify
    // Both ends must leave TLS at the same point in the byte stream. The peer takes the plain
    // stream back only after reading 0 bytes, the mark that the client has finished.
    auto plain = tls.shutdown_and_release(io::after(20s), false);
    auto got = plain->read_exact(5, io::after(20s));
    plain->write_all(got, io::after(20s));
  });
  auto s = io::connect_tcp("127.0.0.1", l.port(), io::after(20s));
  io::TlsStream tls(std::move(s), {}, io::after(20s));
  auto plain = tls.shutdown_and_release(io::after(20s));
  // The TLS object no longer has a stream under it, so using it must fail cleanly.
  EXPECT_EQ(kind_of([&] { tls.read_exact(1, io::after(1s)); }), "ConnectionFailedError");
  plain->write_all(std::string("plain"), io::after(20s));
  // Would come up short if either TLS layer had read past its end and kept some of the plain bytes
  // for itself.
  auto back = plain->read_exact(5, io::after(20s));
  EXPECT_EQ(std::string(back.begin(), back.end()), "plain");
  peer.get();
}

TEST(IoTls, APhoneClosingWithoutCloseNotifyEndsTheStream) {
  // Phones often drop the connection without TLS's close_notify: that is the end of the stream, not a
  // TLS failure.
  auto l = Listener::tcp();
  const auto& id = fakes::self_signed("fake-phone");
  auto peer = serve_owned(l, [&](io::StreamPtr raw) {
    io::TlsStream tls(std::move(raw), {true, id.certificate_pem, id.private_key_pem, {}}, io::after(20s));
    tls.write_all(std::string("bye"), io::after(20s));
    tls.close();  // the socket goes, no close_notify
  });
  auto s = io::start_tls(io::connect_tcp("127.0.0.1", l.port(), io::after(20s)), {}, io::after(20s));
  auto got = s->read_exact(3, io::after(20s));
  EXPECT_EQ(std::string(got.begin(), got.end()), "bye");
  std::uint8_t b;
  // read_some reports the end as 0 bytes, while read_exact turns the same end into a
  // ConnectionFailedError.
  EXPECT_EQ(s->read_some(&b, 1, io::after(20s)), 0u);
  peer.get();
}

TEST(IoTls, PskBothSidesAgreeOrTheHandshakeFails) {
  struct Case {
    io::Bytes server_key, client_key;
    bool works;
  } cases[] = {{io::Bytes(32, 7), io::Bytes(32, 7), true}, {io::Bytes(32, 7), io::Bytes(32, 8), false}};
  for (const auto& c : cases) {
    auto l = Listener::tcp();
    auto peer = serve_owned(l, [&](io::StreamPtr raw) {
      // With different keys the handshake fails on this side as well. The error is swallowed
      // because peer.get() would rethrow it, and the client's outcome is what the case judges.
      try {
        io::TlsStream tls(std::move(raw), {true, "", "", c.server_key}, io::after(20s));
        auto got = tls.read_exact(3, io::after(20s));
        tls.write_all(got, io::after(20s));
      } catch (const Error&) {
      }
    });
    std::string outcome = kind_of([&] {
      auto s = io::start_tls(io::connect_tcp("127.0.0.1", l.port(), io::after(20s)),
                             {false, "", "", c.client_key}, io::after(20s));
      s->write_all(std::string("psk"), io::after(20s));
      auto back = s->read_exact(3, io::after(20s));
      EXPECT_EQ(std::string(back.begin(), back.end()), "psk");
    });
    EXPECT_EQ(outcome, c.works ? "no failure" : "ConnectionFailedError");
    peer.get();
  }
}

TEST(IoTls, HandshakeWithASilentPeerTimesOut) {
  auto l = Listener::tcp();
  std::promise<void> done;
  auto peer = serve_once(l, [&](io::Stream&) { done.get_future().wait_for(20s); });
  EXPECT_EQ(kind_of([&] {
              // Connecting gets 20 seconds and only the handshake 200 ms, so the timeout can come
              // only from the handshake.
              io::start_tls(io::connect_tcp("127.0.0.1", l.port(), io::after(20s)), {}, io::after(200ms));
            }),
            "TimeoutError");
  done.set_value();
  peer.get();
}

TEST(IoTls, BadCertificateIsAValueError) {
  auto l = Listener::tcp();
  // The peer hangs up at once, yet the result must be a ValueError: certificate text that cannot
  // be parsed is the caller's mistake, not a connection failure.
  auto peer = serve_once(l, [](io::Stream&) {});
  EXPECT_EQ(kind_of([&] {
              io::start_tls(io::connect_tcp("127.0.0.1", l.port(), io::after(20s)),
                            {false, "junk", "junk", {}}, io::after(20s));
            }),
            "ValueError");
  peer.get();
}
