/*
 * Tracks the running instance through a small JSON record and tests it by fetching its page, since
 * a record can outlast the process that wrote it. write_running and delete_running_if_own maintain
 * the record, while running_elsewhere and quit_running read it through running_record, which drops
 * unusable ports and tokens before a request is built. Both take a 200 answer as the sign of life.
 * open_window is separate: it tries the installed browsers in order and hands the page to
 * platform::open_url when none starts.
 */
#include "app/instance.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/text.h"
#include "platform/error.h"
#include "platform/http_client.h"
#include "platform/open_url.h"
#include "platform/outside_json.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/environment.h"

namespace fs = std::filesystem;

namespace zelvor {

std::string page_address(std::uint16_t port, const std::string& token) {
  return "http://127.0.0.1:" + std::to_string(port) + "/?k=" + token;
}

namespace {

void make_private_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
#ifndef _WIN32
  // Set apart from the creation, because create_directories leaves the mode of a folder that
  // already exists unchanged.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
#endif
}

std::optional<nlohmann::json> read_running(const fs::path& data_dir) {
  std::ifstream in(data_dir / "running.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  try {
    auto j = parse_outside_json(ss.str());
    if (!j.is_object()) return std::nullopt;
    return j;
  } catch (...) {
    return std::nullopt;
  }
}

// The "port" member as an integer: a whole number, or a text that spells one.
std::optional<long long> port_of(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) return static_cast<long long>(v.get<double>());
  if (v.is_string()) {
    std::string s = trim_ascii(v.get<std::string>(), " \t\r\n");
    if (s.empty()) return std::nullopt;
    std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    // A lone sign has no digits to convert, and the 12-character cap keeps std::stoll within
    // range. For example, "+8080" passes with i = 1 and gives 8080.
    if (i == s.size() || s.size() > 12) return std::nullopt;
    for (std::size_t k = i; k < s.size(); ++k)
      if (s[k] < '0' || s[k] > '9') return std::nullopt;
    return std::stoll(s);
  }
  return std::nullopt;
}

// Accepts only characters that need no escaping in a URL, because page_address appends the token
// to the query as it stands and quit_running sends it as a header value.
bool token_text(const std::string& t) {
  if (t.empty()) return false;
  for (char c : t)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

// GET of a loopback address: true when the answer is 200 within `limit`.
bool page_answers(const std::string& url, std::chrono::milliseconds limit) {
  platform::HttpRequest r;
  r.url = url;
  r.protocols = "http";
  r.direct = true;  // never through a proxy: the address is our own machine
  r.connect_limit = limit;
  r.total_limit = limit;
  r.max_bytes = 1u << 20;
  try {
    return platform::http_request(r).status == 200;
  } catch (const Error&) {
    return false;
  }
}

}  // namespace

void write_running(const fs::path& data_dir, std::uint16_t port, const std::string& token) {
  try {
    make_private_folder(data_dir);
    nlohmann::ordered_json j;
    j["port"] = port;
    j["token"] = token;
    fs::path file = data_dir / "running.json";
    // The record is written under a second name and then put in place, so a reader does not open a
    // half-written running.json.
    fs::path tmp = data_dir / "running.json.tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      if (!out) return;
#ifndef _WIN32
      std::error_code ec;
      // The mode is narrowed while the file is still empty, before the token goes in.
      fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
#endif
      out << j.dump(-1, ' ', true);
      // A failed write returns before the replacement, so an earlier running.json stays as it was.
      if (!out.flush()) return;
    }
    platform::replace_file(tmp, file);
  } catch (...) {
  }
}

void delete_running_if_own(const fs::path& data_dir, std::uint16_t port, const std::string& token) {
  try {
    auto j = read_running(data_dir);
    if (!j) return;
    auto p = j->contains("port") ? port_of((*j)["port"]) : std::nullopt;
    auto t = j->find("token");
    // The port is compared at full width: a recorded 70000 does not match port 4464, which it
    // would after narrowing to 16 bits.
    if (!p || *p != port || t == j->end() || !t->is_string() || t->get<std::string>() != token) return;
    std::error_code ec;
    fs::remove(data_dir / "running.json", ec);
  } catch (...) {
  }
}

namespace {

struct Record {
  std::uint16_t port = 0;
  std::string token;
};

// The usable port and token of running.json; none when it is missing or unusable.
std::optional<Record> running_record(const fs::path& data_dir) {
  auto j = read_running(data_dir);
  if (!j || !j->contains("port") || !j->contains("token")) return std::nullopt;
  auto port = port_of((*j)["port"]);
  const auto& token = (*j)["token"];
  // The range is checked before the cast below, where 65536 would otherwise wrap to 0.
  if (!port || *port < 1 || *port > 65535 || !token.is_string() || !token_text(token.get<std::string>()))
    return std::nullopt;
  return Record{static_cast<std::uint16_t>(*port), token.get<std::string>()};
}

}  // namespace

std::optional<std::string> running_elsewhere(const fs::path& data_dir, std::chrono::milliseconds limit) {
  try {
    auto r = running_record(data_dir);
    if (!r) return std::nullopt;
    std::string url = page_address(r->port, r->token);
    if (page_answers(url, limit)) return url;
  } catch (...) {
  }
  return std::nullopt;
}

bool quit_running(const fs::path& data_dir, std::chrono::milliseconds limit,
                  const std::function<void(const std::string&)>& say) {
  // Counted from before the first probe, so time spent on that probe and on the quit request
  // shortens the polling at the end.
  const auto end = std::chrono::steady_clock::now() + limit;
  auto r = running_record(data_dir);
  if (!r) return true;
  std::string url = page_address(r->port, r->token);
  if (!page_answers(url, std::chrono::seconds(3))) return true;  // a record left behind
  say("Asking the running Zelvor to quit.");
  platform::HttpRequest q;
  q.url = "http://127.0.0.1:" + std::to_string(r->port) + "/quit";
  q.protocols = "http";
  q.direct = true;
  // The quit request carries the token in this header, whereas the page address carries it in the
  // query.
  q.headers["X-Key"] = r->token;
  q.headers["Content-Type"] = "application/json";
  q.body = "{}";
  q.connect_limit = std::chrono::seconds(3);
  q.total_limit = limit;  // the quit gives every phone its real location back first
  q.max_bytes = 1u << 20;
  try {
    auto answer = platform::http_request(q);
    // Only a 200 answer can bring a message for the user; with another status the polling below
    // still decides the result.
    if (answer.status == 200) {
      auto j = parse_outside_json(answer.body);
      if (j.is_object() && j.contains("message") && j["message"].is_string())
        say(j["message"].get<std::string>());
    }
  } catch (const std::exception&) {
    // It may have ended before it answered; whether it runs is seen below.
  }
  // The server stops once the phones are restored; the process ends right after.
  while (std::chrono::steady_clock::now() < end) {
    // One probe without a 200 within a second ends the wait; otherwise the next follows after a
    // pause of 100 ms.
    if (!page_answers(url, std::chrono::seconds(1))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  say("Zelvor is still running.");
  return false;
}

std::vector<std::string> browser_command(const std::string& browser, const std::string& url,
                                         const fs::path& profile) {
  // The separate user data folder makes a Chromium browser start a process of its own instead of
  // passing the address to one already open.
  return {browser,
          "--app=" + url,
          "--window-size=1280,820",
          "--user-data-dir=" + platform::path_to_utf8(profile),
          "--no-first-run",
          "--no-default-browser-check",
          "--disable-extensions"};
}

std::vector<std::string> browser_candidates(
    const std::function<std::optional<std::string>(const std::string&)>& read_env) {
  std::vector<std::string> out;
#ifdef _WIN32
  for (const char* below :
       {"Microsoft/Edge/Application/msedge.exe", "Google/Chrome/Application/chrome.exe"}) {
    for (const char* root : {"ProgramFiles(x86)", "ProgramFiles", "LocalAppData"}) {
      auto r = read_env(root);
      if (!r || r->empty()) continue;
      fs::path p = platform::path_from_utf8(*r) / fs::path(below).make_preferred();
      std::error_code ec;
      // With the error code, a path that cannot be examined is skipped instead of throwing and
      // ending the search.
      if (fs::exists(p, ec)) out.push_back(platform::path_to_utf8(p));
    }
  }
#else
  (void)read_env;
  for (const char* name : {"chromium", "google-chrome", "microsoft-edge"}) {
    std::string p = platform::which(name);
    if (!p.empty()) out.push_back(p);
  }
#endif
  return out;
}

void open_window(const std::string& url, const fs::path& data_dir) {
  fs::path profile = data_dir / "window";
  make_private_folder(profile);
  for (const std::string& browser : browser_candidates(platform::environment_variable)) {
    try {
      platform::ChildOptions o;
      o.argv = browser_command(browser, url, profile);
      o.visible = true;  // the window is the user's whole interface
      std::shared_ptr<platform::Child> child = platform::Child::start(o);
      // The thread holds its own reference, so the child object outlives this function and is
      // waited for without holding up the caller.
      std::thread([child] {
        try {
          child->wait();
        } catch (...) {
        }
      }).detach();
      // A successful start ends the search; how the browser fares afterwards is not looked at.
      return;
    } catch (...) {
      // This one cannot start: try the next.
    }
  }
  platform::open_url(url);
}

}  // namespace zelvor
