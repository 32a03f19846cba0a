// Requests to the page server, through a real socket on 127.0.0.1, answered by the program's own actions
// over a store in a temporary folder. No phone, no device scan, no web service (searches and road routes
// answer "not reachable"), no set-up actions.
//
// An input is either "RAW\n" and then the whole request, where "{H}" stands for the server's Host and "{K}"
// for the page key, or an action name, a line end and the body of a well-formed POST to that action. In a
// RAW request, "{R n}text{/R}" stands for text repeated n times: made as it is sent, so that a small input
// streams megabytes (endless header lines, huge heads) through many of the server's buffers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "app/settings.h"
#include "app/http_server.h"
#include "app/app.h"
#include "app/page_wiring.h"
#include "core/geo_request.h"
#include "core/places.h"
#include "core/store.h"
#include "fuzz/fuzz_folder.h"

namespace {

// The page key of every request.
const std::string TOKEN = "fuzzkey-0123456789abcdefghijklmnopq";
zelvor::HttpServer* page_server = nullptr;
// Never destroyed: the server thread uses them until the process ends.
zelvor::App* the_app = nullptr;
zelvor::NoGeoService offline;  // the web service answers nothing
zelvor::PlaceSearch* fuzz_places = nullptr;

// The program's places (over the folder's list) and roads, without device scans, set-up
// steps or quitting: those would ask usbmuxd, adb and the network or end the server.
struct FuzzHost : zelvor::ActionHost {
  nlohmann::ordered_json search_place(const std::string& text) override { return fuzz_places->search(text); }
  zelvor::Path road_route(const zelvor::Path& points, const nlohmann::json& profile) override {
    return the_app->road_route(points, profile);
  }
  nlohmann::ordered_json scan() override { return nlohmann::ordered_json::array(); }
  nlohmann::ordered_json auto_note() override { return the_app->auto_note(); }
  void touch_last_poll() override {}
  void shutdown_server() override {}
  std::string driver_state() override { refuse(); }
  std::string install_driver() override { refuse(); }
  std::vector<std::string> public_networks() override { refuse(); }
  std::string make_networks_private() override { refuse(); }
  nlohmann::ordered_json health() override { refuse(); }
  std::vector<std::string> pair_wifi() override { refuse(); }
  std::string reveal_developer_mode() override { refuse(); }
  std::string android_wifi(const std::string&, const std::string&) override { refuse(); }

  [[noreturn]] static void refuse() { throw zelvor::runtime_error("No set-up while fuzzing."); }
};
std::string host;

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
}

// A request made of pieces, each sent a number of times in a row, at most MAX_STREAM bytes in all.
constexpr std::size_t MAX_STREAM = std::size_t(1) << 30;
struct Stream {
  std::vector<std::pair<std::string, std::size_t>> pieces;  // text, times
  std::size_t piece = 0, round = 0, offset = 0;             // where sending stands
  std::size_t total = 0;

  void add(std::string text, std::size_t times) {
    if (text.empty() || times == 0) return;
    times = std::min(times, (MAX_STREAM - total) / text.size());
    total += text.size() * times;
    if (times > 0) pieces.emplace_back(std::move(text), times);
  }
  bool done() const { return piece == pieces.size(); }
  // The next bytes to send, at most `cap`: refilled from the pieces.
  std::size_t next(char* out, std::size_t cap) {
    std::size_t n = 0;
    while (n < cap && !done()) {
      const std::string& text = pieces[piece].first;
      std::size_t take = std::min(cap - n, text.size() - offset);
      std::memcpy(out + n, text.data() + offset, take);
      n += take;
      offset += take;
      if (offset == text.size()) {
        offset = 0;
        if (++round == pieces[piece].second) {
          round = 0;
          ++piece;
        }
      }
    }
    return n;
  }
};

// The pieces of a RAW request: "{R n}text{/R}" repeats text n times; the rest is sent once.
Stream parse_stream(const std::string& request) {
  Stream s;
  std::size_t at = 0;
  while (at < request.size()) {
    std::size_t open = request.find("{R ", at);
    std::size_t close = open == std::string::npos ? open : request.find('}', open);
    std::size_t end = close == std::string::npos ? close : request.find("{/R}", close);
    if (end == std::string::npos) break;
    std::string count = request.substr(open + 3, close - open - 3);
    if (count.empty() || count.size() > 9 || count.find_first_not_of("0123456789") != std::string::npos) {
      s.add(request.substr(at, close + 1 - at), 1);
      at = close + 1;
      continue;
    }
    s.add(request.substr(at, open - at), 1);
    s.add(request.substr(close + 1, end - close - 1), std::stoul(count));
    at = end + 4;
  }
  s.add(request.substr(at), 1);
  return s;
}

// Sends the request, ends the sending side and reads until the server closes. False when the server has
// not answered and closed within the time given (connecting included).
bool ask(Stream request, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto wait = [&](int fd, short events) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, events, 0};
    return left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) > 0;
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) std::abort();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(page_server->port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool answered = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ||
      (errno == EINPROGRESS && wait(fd, POLLOUT))) {
    // A request that is sent whole ends the sending side, an empty one at once: the server then sees the
    // end of its input.
    if (request.done()) ::shutdown(fd, SHUT_WR);
    char buf[65536];
    std::string out;  // made but not yet sent
    std::size_t out_at = 0;
    bool sending = !request.done();
    // Sends while reading, so that a server that answers early and stops reading cannot stall the exchange.
    for (;;) {
      if (sending && out_at == out.size()) {
        out.resize(sizeof buf);
        out.resize(request.next(out.data(), out.size()));
        out_at = 0;
      }
      short events = POLLIN | (sending ? POLLOUT : 0);
      pollfd p{fd, events, 0};
      if (!wait(fd, events)) break;
      ::poll(&p, 1, 0);
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EAGAIN) continue;
        if (n <= 0) {
          answered = true;  // the server ended the connection
          break;
        }
        continue;
      }
      if (p.revents & POLLOUT) {
        ssize_t n = ::send(fd, out.data() + out_at, out.size() - out_at, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN) sending = false;  // the server closed early; read what it said
        if (n > 0) out_at += static_cast<std::size_t>(n);
        if (sending && out_at == out.size() && request.done()) {
          sending = false;
          ::shutdown(fd, SHUT_WR);
        }
      }
    }
  }
  // Closed with a reset rather than through TIME_WAIT: hundreds of connections a second would otherwise use
  // up the loopback ports within a minute.
  linger off{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
  ::close(fd);
  return answered;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!std::freopen("/dev/null", "w", stdout)) return 1;
  const auto& dir = zelvor::fuzz::fuzz_folder();
  zelvor::ProcessSettings settings;
  settings.data_dir = dir / "data";
  settings.here = dir;
  settings.token = TOKEN;
  the_app = new zelvor::App(settings, {}, &offline);
  zelvor::fuzz::write_file(dir / "ui.html", "<p>__TOKEN__ __THEME__ __GUIDE__</p>");
  zelvor::fuzz::write_file(
      dir / "places.json",
      R"({"countries": [["France", "FR", "FRA", 48.85, 2.35]], )"
      R"("cities": [["Paris", "FR", "", 48.85, 2.35, 100]], "us_states": {"Texas": "TX"}})");
  fuzz_places = new zelvor::PlaceSearch(dir / "places.json", offline);

  // Without a scan no key can be connected, so no worker ever starts.
  auto* services = new zelvor::ActionServices{the_app->store, the_app->mover, the_app->links, *new FuzzHost};
  zelvor::HandlerConfig c;
  c.token = TOKEN;
  c.here = dir;
  c.saved_value = [](const std::string& key) { return nlohmann::json(the_app->store.copy(key)); };
  c.action = [services](const std::string& name, const nlohmann::json& body) {
    return zelvor::action(*services, name, body);
  };
  page_server = new zelvor::HttpServer(std::move(c));
  host = "127.0.0.1:" + std::to_string(page_server->port());
  std::thread([] { page_server->serve_forever(); }).detach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::string request;
  bool raw = input.rfind("RAW\n", 0) == 0;
  if (raw) {
    request = input.substr(4);
    replace_all(request, "{H}", host);
    replace_all(request, "{K}", TOKEN);
  } else {
    std::size_t nl = input.find('\n');
    std::string name = input.substr(0, nl);
    std::string body = nl == std::string::npos ? std::string() : input.substr(nl + 1);
    request = "POST /" + name + " HTTP/1.0\r\nHost: " + host + "\r\nX-Key: " + TOKEN +
              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // Loopback TCP on a busy machine now and then stalls for seconds (retransmitted handshakes). A server
  // that does not answer a request it was given is a finding; one stall is not: the request goes out once
  // more, and only a second silence counts. Both waits together stay within libFuzzer's 10-s time-out.
  auto stream = [&] {
    if (raw) return parse_stream(request);
    Stream s;
    s.add(request, 1);
    return s;
  };
  if (!ask(stream(), std::chrono::milliseconds(4000)) && !ask(stream(), std::chrono::milliseconds(4000)))
    std::abort();
  // Every input starts from the same saved data, so favourites never pile up over a run.
  zelvor::Store& store = the_app->store;
  std::lock_guard guard(store.lock);
  store.data = nlohmann::ordered_json{{"favorites", nlohmann::ordered_json::array()},
                                      {"history", nlohmann::ordered_json::array()},
                                      {"schedule", nlohmann::ordered_json::array()},
                                      {"devices", nlohmann::ordered_json::object()}};
  return 0;
}
