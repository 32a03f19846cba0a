#pragma once
// The actions' services over a real store in a scratch folder and a real engine whose positions are kept
// and whose clock the test holds.
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/actions.h"
#include "core/mover.h"
#include "tests/fakes/lib/function_sink.h"
#include "core/store.h"
#include "platform/error.h"
#include "tests/fakes/lib/ios_fake_net.h"

namespace zelvor::fakes {

// Links whose states the test sets; connect, reset and restore are recorded.
struct FakeLinks : links::PhoneLinks {
  std::vector<LinkView> links;
  std::vector<std::string> calls;
  std::vector<std::string> last_keys;

  std::vector<LinkView> views() const override { return links; }
  void connect(const std::vector<std::string>& keys) override {
    last_keys = keys;
    if (keys.empty()) throw runtime_error(links::TICK_A_PHONE);
  }
  std::string reset_all() override {
    calls.push_back("reset_all");
    return links.empty() ? links::NOTHING_TO_RESTORE : links::RESET_DONE;
  }
  std::string restore_keep_links() override {
    calls.push_back("restore_keep_links");
    return links::RESET_DONE;
  }
};

// The rest of the program as the actions see it: records what it is asked and answers from its fields.
struct FakeHost : ActionHost {
  std::vector<std::string> calls;
  nlohmann::json last_profile;
  nlohmann::ordered_json devices = nlohmann::ordered_json::array();
  std::atomic<int> polls{0};
  std::atomic<int> shutdowns{0};

  nlohmann::ordered_json search_place(const std::string& text) override {
    calls.push_back("search:" + text);
    return nlohmann::ordered_json{{"point", {1.0, 2.0}}, {"name", text}};
  }
  Path road_route(const Path& points, const nlohmann::json& profile) override {
    calls.push_back("road");
    last_profile = profile;
    Path out = points;
    out.insert(out.begin() + 1, Point{0.5, 0.5});
    return out;
  }
  nlohmann::ordered_json scan() override { return devices; }
  nlohmann::ordered_json auto_note() override { return nlohmann::ordered_json{{"text", ""}, {"stamp", 0}}; }
  void touch_last_poll() override { ++polls; }
  void shutdown_server() override { ++shutdowns; }
  // The set-up operations: each is recorded by name and answers from these fields.
  std::string driver = "stopped";
  std::vector<std::string> networks = {"Home", "Caf\u00e9"};
  nlohmann::ordered_json health_rows = nlohmann::ordered_json::array({{"Driver", "ok", true}});
  std::vector<std::string> pairings = {"A: Wi-Fi ready.", "B: failed."};

  std::string driver_state() override { return said("driver_state", driver); }
  std::string install_driver() override { return said("install_driver", "installed"); }
  std::vector<std::string> public_networks() override {
    calls.push_back("public_networks");
    return networks;
  }
  std::string make_networks_private() override { return said("make_networks_private", "made private"); }
  nlohmann::ordered_json health() override {
    calls.push_back("health");
    return health_rows;
  }
  std::vector<std::string> pair_wifi() override {
    calls.push_back("pair_wifi");
    return pairings;
  }
  std::string reveal_developer_mode() override { return said("reveal_developer_mode", "revealed"); }
  std::string android_wifi(const std::string& address, const std::string& code) override {
    return said("android_wifi:" + address + "|" + code, "adb output");
  }

 private:
  std::string said(const std::string& call, const std::string& answer) {
    calls.push_back(call);
    return answer;
  }
};

struct ActionRig {
  explicit ActionRig(const std::string& name)
      : store(std::filesystem::path(scratch_dir(name)) / "data.json") {}

  std::vector<Point> positions() {
    std::lock_guard g(sent_mutex);
    return sent;
  }

  Store store;
  std::mutex sent_mutex;
  std::vector<Point> sent;
  FunctionSink sink{[this](const Point& p) {
    std::lock_guard g(sent_mutex);
    sent.push_back(p);
  }};
  double now = 1e9;  // the engine's clock, moved by hand
  Mover mover{sink, store, [this] { return now; }};
  FakeLinks links;
  FakeHost host;
  ActionServices services{store, mover, links, host};
};

}  // namespace zelvor::fakes
