// The tunnel stack against a fake phone in another process with its own lwIP.
#include "ios/tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "ios/dtx/instruments.h"
#include "ios/io/io.h"
#include "ios/rsd/host_identity.h"
#include "ios/rsd/http2.h"
#include "ios/rsd/power_assertion.h"
#include "ios/rsd/rsd.h"
#include "platform/error.h"
#include "platform/host.h"
#include "tests/fakes/lib/failure_kind.h"
#include "tests/fakes/lib/fake_phone_net.h"
#include "tests/fakes/lib/fake_phone_process.h"

using namespace zelvor;
using namespace zelvor::ios;
using namespace std::chrono_literals;
using fakes::kind_of;

namespace {

// Upper bound for steps that should succeed, wide enough for a slow machine. Checks that expect a
// timeout or an absence pass shorter limits of their own.
constexpr auto LIMIT = 20s;

std::unique_ptr<Tunnel> open_tunnel(fakes::FakePhoneProcess& phone,
                                    std::function<void(const std::string&)> on_down = {}) {
  int fd = phone.connect();
  return Tunnel::open(std::make_unique<FdTunnelIo>(fd, fd), LIMIT, std::move(on_down));
}

void echo_round_trip(Tunnel& t, std::size_t size, std::uint8_t seed) {
  auto s = t.connect(fakes::FAKE_ECHO_PORT, LIMIT);
  Bytes out(size);
  // The pattern repeats only after 256 bytes because 31 is odd: seed 1 gives 1, 32, 63 and so on.
  // A short shift in the data therefore shows up, and different seeds expose bytes that came from
  // another tunnel.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + seed);
  // Write from another thread while reading here, so that neither side's window fills up.
  auto writer = std::async(std::launch::async, [&] { s->write_all(out, LIMIT); });
  Bytes in(size);
  s->read_exact(in.data(), in.size(), LIMIT);
  // Rethrows what write_all threw on the other thread. If read_exact throws first, the future's
  // destructor still waits for the writer, and s and out outlive it because they were declared
  // earlier.
  writer.get();
  EXPECT_EQ(in, out);
}

}  // namespace

TEST(Tunnel, HandshakeGivesAddressesAndBulkDataCrossesBothWays) {
  fakes::FakePhoneProcess phone;
  auto t = open_tunnel(phone);
  EXPECT_EQ(t->params().client_address, "fd00:1234:5678:9abc::2");
  EXPECT_EQ(t->params().server_address, "fd00:1234:5678:9abc::1");
  EXPECT_EQ(t->params().server_rsd_port, 58783);
  echo_round_trip(*t, 1 << 20, 1);
  // 1048576 bytes at 1440 per segment need at least 729 packets each way, so 700 leaves a small
  // margin and would still catch data that bypassed the netstack.
  EXPECT_GT(t->netstack().packets_out(), 700u);  // 1 MiB in segments of at most 1440 bytes
  EXPECT_GT(t->netstack().packets_in(), 700u);
}

TEST(Tunnel, TwoPhonesAtOnceEachOnItsOwnNetif) {
  fakes::FakePhoneProcess a({"fd00:aaaa:0:1", 58783, true});
  fakes::FakePhoneProcess b({"fd00:bbbb:0:2", 60001, true});
  auto ta = open_tunnel(a);
  auto tb = open_tunnel(b);
  EXPECT_EQ(tb->params().server_rsd_port, 60001);
  auto fa = std::async(std::launch::async, [&] { echo_round_trip(*ta, 300000, 3); });
  auto fb = std::async(std::launch::async, [&] { echo_round_trip(*tb, 300000, 4); });
  fa.get();
  fb.get();
  // Closing one leaves the other working.
  ta.reset();
  echo_round_trip(*tb, 10000, 5);
}

TEST(Tunnel, PhoneClosingTheTunnelIsReportedAndEndsStreams) {
  fakes::FakePhoneProcess phone;
  // Declared before the tunnel so that it outlives the callback that refers to it. A second
  // set_value would throw, so the callback must come at most once.
  std::promise<std::string> down;
  auto t = open_tunnel(phone, [&](const std::string& why) { down.set_value(why); });
  auto s = t->connect(fakes::FAKE_ECHO_PORT, LIMIT);
  phone.kill();
  auto f = down.get_future();
  ASSERT_EQ(f.wait_for(LIMIT), std::future_status::ready);
  EXPECT_EQ(f.get(), "The phone closed the tunnel.");
  EXPECT_FALSE(t->up());
  std::uint8_t b;
  EXPECT_EQ(kind_of([&] { s->read_some(&b, 1, LIMIT); }), "ConnectionFailedError");
  EXPECT_EQ(kind_of([&] { t->connect(fakes::FAKE_ECHO_PORT, LIMIT); }), "ConnectionFailedError");
}

// Keep-awake renewals, parallel openings and the stop path open and close streams on different threads: a
// read with a short limit still ends at its limit, and a stream still opens and echoes.
TEST(Tunnel, AShortReadEndsAtItsLimitWhileAnotherThreadOpensAndClosesStreams) {
  fakes::FakePhoneProcess phone;
  std::shared_ptr<Tunnel> t = open_tunnel(phone);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Streams closed while their echo is still coming in: their last events come at the moment of the close.
  std::vector<std::thread> churn;
  for (int i = 0; i < 3; ++i)
    churn.emplace_back([t, stop] {
      Bytes some(4096, 7);
      while (!*stop) {
        try {
          // The stream is dropped at the end of the try block, without reading the 4096 echoed
          // bytes, and the loop opens the next one at once. Errors are swallowed because this is
          // only load; the reader decides the outcome.
          auto s = t->connect(fakes::FAKE_ECHO_PORT, LIMIT);
          s->write_all(some, LIMIT);
        } catch (const Error&) {
        }
      }
    });
  // The reads run on a thread of their own, so that one that never ends fails this test instead of
  // hanging it; what it uses it owns.
  auto outcome = std::make_shared<std::promise<std::string>>();
  std::thread reader([t, outcome] {
    std::string result;
    // Goes on while result is empty, so the first unexpected outcome ends the loop and is reported
    // with its round. At 20 ms a read, 150 rounds take at least 3 s, well within the 60 s allowed
    // below.
    for (int round = 0; round < 150 && result.empty(); ++round) {
      try {
        auto s = t->connect(fakes::FAKE_ECHO_PORT, LIMIT);
        std::uint8_t b;
        // Nothing is written to this stream, so the read should throw TimeoutError. A return is
        // wrong either way: 1 means that a byte arrived, 0 that the stream ended.
        std::size_t n = s->read_some(&b, 1, 20ms);
        result =
            "round " + std::to_string(round) + (n ? ": a byte nobody sent" : ": the phone ended the stream");
      } catch (const Error& e) {
        if (e.kind() != Kind::TimeoutError) result = "round " + std::to_string(round) + ": " + e.message();
      }
    }
    outcome->set_value(result);
  });
  auto f = outcome->get_future();
  bool ended = f.wait_for(60s) == std::future_status::ready;
  *stop = true;
  // The threads leave their loops only once stop is set, and they must be joined before the vector
  // goes, as destroying a joinable std::thread terminates the process.
  for (auto& c : churn) c.join();
  if (ended) {
    reader.join();
    EXPECT_EQ(f.get(), "");
  } else {
    ADD_FAILURE() << "a read with a 20 ms limit did not end";
    reader.detach();
  }
  // The phone's side opened and closed as many: each of its connections ends with the tunnel.
  t.reset();
  // The finished threads have given up their copies of the pointer, so when the reader was joined,
  // the reset above dropped the last one and closed the tunnel.
  EXPECT_TRUE(fakes::wait_for_event(phone.events_path(), "tunnel closed", LIMIT))
      << ::testing::PrintToString(fakes::read_events(phone.events_path()));
}

TEST(Tunnel, HandshakeWithoutAnswerTimesOutAndBadAnswersAreRefused) {
  auto [mine, theirs] = io::socket_pair();
  auto started = std::chrono::steady_clock::now();
  // The other end stays open and silent, so this is a timeout and not an end of stream. The
  // init-capture copies the descriptor because before C++20 a lambda cannot capture a structured
  // binding.
  EXPECT_EQ(kind_of([&, mine = mine] { Tunnel::open(std::make_unique<FdTunnelIo>(mine, mine), 300ms); }),
            "TimeoutError");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  io::close_socket(theirs);

  struct Case {
    const char* name;
    std::string answer;
    const char* kind;
  };
  // The explicit lengths keep the zero byte that would end a C string: 8 for the magic, 2 for the
  // body length and 3 for abc make 13, and {} makes 12. As {} is valid JSON, the last case gets
  // past the parser and fails on what is missing from it.
  std::vector<Case> cases = {
      {"closed", "", "ConnectionFailedError"},
      {"not CDTunnel", "HTTP/1.1 400 Bad\r\n\r\n", "ValueError"},
      {"not JSON", std::string("CDTunnel\0\3abc", 13), "ValueError"},
      {"no addresses", std::string("CDTunnel\0\2{}", 12), "ValueError"},
  };
  for (const auto& c : cases) {
    auto [a, b] = io::socket_pair();
    {
      // The answer, then the end of the stream; the phone's side stays open to take the request.
      io::FdStream phone(b);
      // Written before the tunnel opens, on the same thread: the answers are a few bytes and wait
      // in the socket's buffer until the handshake reads them.
      phone.write_all(c.answer, io::after(LIMIT));
      io::shutdown_sending(b);
      EXPECT_EQ(kind_of([&, a = a] { Tunnel::open(std::make_unique<FdTunnelIo>(a, a), 5s); }), c.kind)
          << c.name;
    }
  }
}

TEST(Rsd, HandshakeListsServicesAndSeesTheMountAfterANewHandshake) {
  // The false starts the phone without a mounted image, so DTSERVICEHUB is missing until mount()
  // is called.
  fakes::FakePhoneProcess phone({"fd00:1234:5678:9abc", 58783, false});
  auto t = open_tunnel(phone);
  {
    auto s = t->connect(t->params().server_rsd_port, LIMIT);
    RsdInfo info = rsd_handshake(*s, LIMIT);
    EXPECT_EQ(info.udid(), "00008110-000A1B2C3D4E801E");
    EXPECT_EQ(info.os_version(), "17.4");
    EXPECT_EQ(info.protocol_version, 3u);
    EXPECT_EQ(info.port_of(ASSERTION_AGENT_SHIM), fakes::FAKE_ASSERTION_PORT);
    EXPECT_EQ(info.services.count(DTSERVICEHUB), 0u);
    EXPECT_EQ(kind_of([&] { info.port_of(DTSERVICEHUB); }), "RuntimeError");
  }
  EXPECT_TRUE(fakes::wait_for_event(phone.events_path(), "rsd settings ack", LIMIT));
  phone.mount();
  auto s = t->connect(t->params().server_rsd_port, LIMIT);
  EXPECT_EQ(rsd_handshake(*s, LIMIT).port_of(DTSERVICEHUB), fakes::FAKE_DTX_PORT);
}

TEST(Rsd, FakePhoneRefusesAnOpeningInTheWrongOrder) {
  fakes::FakePhoneProcess phone;
  auto t = open_tunnel(phone);
  auto s = t->connect(t->params().server_rsd_port, LIMIT);
  // HEADERS(3) after the flag-only DATA(1): the order a phone rejects.
  Bytes wrong(H2_PREFACE.begin(), H2_PREFACE.end());
  for (const Bytes& b : {h2_settings({{3, 100}}), h2_window_update(0, 1000), h2_headers(1),
                         h2_data(1, xpc_build_request({}, 0, false)),
                         h2_data(1, xpc_encode_message({0x201, 0, {}})), h2_headers(3)})
    wrong.insert(wrong.end(), b.begin(), b.end());
  s->write_all(wrong, LIMIT);
  // Frames count from 0 after the preface: SETTINGS, WINDOW_UPDATE, HEADERS(1), DATA(1), then at 4
  // the DATA(1) that stands where HEADERS(3) belongs.
  EXPECT_TRUE(fakes::wait_for_event(phone.events_path(), "rsd refused opening at frame 4", LIMIT));
}

namespace {

// A client's opening in go-ios's order (DATA(3) before DATA(1, 0x201)), then the SETTINGS ACK.
Bytes go_ios_opening() {
  Bytes out(H2_PREFACE.begin(), H2_PREFACE.end());
  // HTTP/2 starts the connection window at 65535 bytes, so an update of 983041 brings it to
  // 1048576, the same figure as in setting 4.
  for (const Bytes& b : {h2_settings({{3, 100}, {4, 1048576}}), h2_window_update(0, 983041), h2_headers(1),
                         h2_data(1, xpc_build_request({}, 0, false)), h2_headers(3),
                         h2_data(3, xpc_encode_message({XPC_ALWAYS_SET | XPC_INIT_HANDSHAKE, 0, {}})),
                         h2_data(1, xpc_encode_message({0x201, 0, {}})), h2_settings({}, true)})
    out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The first whole XPC message with a dictionary that the phone sends on stream 1 (none when it resets or
// closes first).
std::optional<XpcValue> read_peer_info(ByteStream& s) {
  // Two layers: H2Reader cuts the bytes into frames, and XpcReader joins the payloads on stream 1
  // into messages. Both keep partial input, so neither a frame nor a message has to fit one read.
  H2Reader frames;
  XpcReader root;
  std::uint8_t buf[16384];
  for (;;) {
    std::size_t n = s.read_some(buf, sizeof buf, LIMIT);
    if (n == 0) return std::nullopt;
    frames.feed(buf, n);
    while (auto f = frames.next()) {
      if (f->type == H2Type::RST_STREAM || f->type == H2Type::GOAWAY) return std::nullopt;
      // Payloads of other streams must stay out of root, since they would be spliced into the
      // middle of stream 1's messages.
      if (f->type != H2Type::DATA || f->stream != 1) continue;
      root.feed(f->payload.data(), f->payload.size());
      while (auto m = root.next())
        if (m->payload && m->payload->is<XpcDict>() && !m->payload->get_if<XpcDict>()->empty())
          return m->payload;
    }
  }
}

}  // namespace

TEST(Rsd, HostHandshakeCarriesOneIdentityOnEveryConnection) {
  // The RFC 4122 version 3 UUID of the name in the DNS namespace.
  EXPECT_EQ(uuid_text(dns_name_uuid("example.com")), "9073926B-929F-31C2-ABC9-FAD77AE3E8EB");
  // The UUID depends on the machine's name alone, so separate connections and runs on one machine
  // present the same identity.
  EXPECT_EQ(uuid_text(host_uuid()), uuid_text(dns_name_uuid(platform::host_name())));

  fakes::FakePhoneProcess phone;
  auto t = open_tunnel(phone);
  for (int i = 0; i < 2; ++i) {
    auto s = t->connect(t->params().server_rsd_port, LIMIT);
    EXPECT_EQ(rsd_handshake(*s, LIMIT).port_of(DTSERVICEHUB), fakes::FAKE_DTX_PORT);
  }
  std::vector<std::string> handshakes;
  // rfind with position 0 tests for a prefix; its 19 characters are cut off, which leaves the UUID
  // text.
  for (const auto& e : fakes::read_events(phone.events_path()))
    if (e.rfind("rsd handshake from ", 0) == 0) handshakes.push_back(e.substr(19));
  EXPECT_EQ(handshakes, (std::vector<std::string>{uuid_text(host_uuid()), uuid_text(host_uuid())}));
  // The phone kept its services: the instruments service still answers.
  DvtProvider dvt(t->connect(fakes::FAKE_DTX_PORT, LIMIT), LIMIT);

  // Another identity in the same tunnel makes the phone drop its services (iOS 27.2 and later).
  auto other = t->connect(t->params().server_rsd_port, LIMIT);
  Bytes hello = go_ios_opening();
  XpcDict message = host_handshake_message();
  // Just the UUID changes; the other fields stay valid, so the phone reacts to the new identity
  // and not to a malformed handshake.
  for (auto& [k, v] : message)
    if (k == "UUID") v = dns_name_uuid("another-pc");
  Bytes frame = h2_data(1, xpc_build_request(message, 1, false));
  hello.insert(hello.end(), frame.begin(), frame.end());
  other->write_all(hello, LIMIT);
  ASSERT_TRUE(read_peer_info(*other));
  EXPECT_TRUE(fakes::wait_for_event(phone.events_path(), "rsd peer changed: services dropped", LIMIT));
}

TEST(Rsd, FakePhoneChecksTheHostHandshakeFieldByField) {
  fakes::FakePhoneProcess phone;
  auto t = open_tunnel(phone);
  struct Case {
    const char* fault;
    std::function<void(XpcDict&)> spoil;
    std::uint64_t message_id = 1;
  };
  auto set = [](XpcDict& d, const std::string& key, XpcValue v) {
    for (auto& [k, old] : d)
      if (k == key) old = std::move(v);
  };
  // Some cases keep the value and change just its type: protocol version 7 goes out signed instead
  // of unsigned, and the UUID as text instead of as a UUID value. The last one leaves the
  // dictionary alone and spoils the message id. The name of a case is also the end of the event
  // the phone logs.
  std::vector<Case> cases = {
      {"MessagingProtocolVersion", [&](XpcDict& d) { set(d, "MessagingProtocolVersion", std::int64_t{7}); }},
      {"RemoteXPCVersionFlags",
       [&](XpcDict& d) {
         set(d, "Properties",
             XpcDict{{"RemoteXPCVersionFlags", std::int64_t{0x0100000000000006}},
                     {"SensitivePropertiesVisible", true}});
       }},
      {"UUID", [&](XpcDict& d) { set(d, "UUID", uuid_text(host_uuid())); }},
      {"MessageType", [&](XpcDict& d) { set(d, "MessageType", "Hello"); }},
      {"message id 0", [](XpcDict&) {}, 0},
  };
  for (const auto& c : cases) {
    // A new stream for each case, because the phone resets the one it refuses while the tunnel
    // stays up.
    auto s = t->connect(t->params().server_rsd_port, LIMIT);
    Bytes hello = go_ios_opening();
    XpcDict message = host_handshake_message();
    c.spoil(message);
    Bytes frame = h2_data(1, xpc_build_request(message, c.message_id, false));
    hello.insert(hello.end(), frame.begin(), frame.end());
    s->write_all(hello, LIMIT);
    EXPECT_FALSE(read_peer_info(*s)) << c.fault;  // the phone resets the stream
    EXPECT_TRUE(fakes::wait_for_event(phone.events_path(),
                                      std::string("rsd refused host handshake: ") + c.fault, LIMIT))
        << c.fault;
  }
}

TEST(Rsd, LegacyPeersInGoIosOrderAreAnsweredWithoutAHandshake) {
  // What an independent client (go-ios) does: its own frame order and no host Handshake.
  fakes::FakePhoneProcessOptions o;
  o.legacy_peers = true;
  fakes::FakePhoneProcess phone(o);
  auto t = open_tunnel(phone);
  auto s = t->connect(t->params().server_rsd_port, LIMIT);
  s->write_all(go_ios_opening(), LIMIT);
  auto info = read_peer_info(*s);
  ASSERT_TRUE(info);
  EXPECT_EQ(rsd_parse_peer_info(*info).port_of(DTSERVICEHUB), fakes::FAKE_DTX_PORT);
}

TEST(Rsd, AResetStreamDuringTheHandshakeFailsAtOnce) {
  // The opening uses streams 1 and 3, and a reset of either must be noticed. ConnectionFailedError
  // rather than TimeoutError shows that the handshake did not wait out LIMIT.
  for (std::uint32_t stream : {1u, 3u}) {
    fakes::FakePhoneProcessOptions o;
    o.reset_stream = stream;
    fakes::FakePhoneProcess phone(o);
    auto t = open_tunnel(phone);
    auto s = t->connect(t->params().server_rsd_port, LIMIT);
    EXPECT_EQ(kind_of([&] { rsd_handshake(*s, LIMIT); }), "ConnectionFailedError") << stream;
  }
}

TEST(Instruments, LocationIsSetTwiceAndClearedThroughTheTunnel) {
  fakes::FakePhoneProcess phone;
  auto t = open_tunnel(phone);
  auto rs = t->connect(t->params().server_rsd_port, LIMIT);
  RsdInfo info = rsd_handshake(*rs, LIMIT);
  {
    // loc works through dvt and is declared after it, so it is destroyed first. The end of the
    // block closes the connection, which the last check waits for.
    DvtProvider dvt(t->connect(info.port_of(DTSERVICEHUB), LIMIT), LIMIT);
    LocationSimulation loc(dvt);
    loc.set(48.8584, 2.2945);     // answered with an empty OK
    loc.set(-33.8568, 151.2153);  // answered with an object message
    loc.clear();
  }
  auto ev = fakes::read_events(phone.events_path());
  // One channel line for two set calls and a clear: the channel is opened once and reused.
  // Coordinates are logged with six decimals, so 2.2945 reads 2.294500.
  std::vector<std::string> want = {"dtx capabilities",
                                   "dtx channel com.apple.instruments.server.services.LocationSimulation",
                                   "simulate 48.858400 2.294500", "simulate -33.856800 151.215300", "stop"};
  std::vector<std::string> got;
  for (auto& e : ev)
    if (e == "dtx capabilities" || e.rfind("dtx channel", 0) == 0 || e.rfind("simulate", 0) == 0 ||
        e == "stop")
      got.push_back(e);
  EXPECT_EQ(got, want);
  EXPECT_TRUE(fakes::wait_for_event(phone.events_path(), "dtx closed", LIMIT));
}

TEST(Instruments, PhoneErrorsRaiseWithTheirText) {
  fakes::FakePhoneProcess phone;
  auto t = open_tunnel(phone);
  DvtProvider dvt(t->connect(fakes::FAKE_DTX_PORT, LIMIT), LIMIT);
  try {
    // No channel 77 was opened, so the phone answers with an error, which call has to throw.
    dvt.call(77, "nothing", {}, true);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Kind::RuntimeError);
    EXPECT_NE(e.message().find("no such channel"), std::string::npos) << e.message();
  }
}

TEST(PowerAssertionTest, HeldWhileTheObjectLives) {
  fakes::FakePhoneProcess phone;
  auto t = open_tunnel(phone);
  {
    PowerAssertion pa(t->connect(fakes::FAKE_ASSERTION_PORT, LIMIT), "PreventUserIdleSystemSleep", "zelvor",
                      30, "", LIMIT);
    EXPECT_TRUE(fakes::wait_for_event(
        phone.events_path(), "assertion CommandCreateAssertion PreventUserIdleSystemSleep zelvor 30.000000",
        LIMIT));
    // A passing check waits out the whole limit, hence the short 100ms.
    EXPECT_FALSE(fakes::wait_for_event(phone.events_path(), "assertion released", 100ms));
  }
  EXPECT_TRUE(fakes::wait_for_event(phone.events_path(), "assertion released", LIMIT));
}
