// Scan candidates from injected adapter tables (pure computation: nothing is probed), and the port probe
// against listeners on loopback.
#include <gtest/gtest.h>

#include <thread>

#include "ios/io/socket_os.h"

#include "platform/ip_text.h"
#include "tests/fakes/lib/ios_fake_net.h"
#include "wifi/network_scan.h"
#include "wifi/surroundings.h"

using namespace std::chrono_literals;
using namespace zelvor;
using platform::Adapter;

namespace {

Adapter adapter(const std::string& nice_name, std::vector<std::pair<std::string, int>> ips,
                const std::string& name = "") {
  Adapter a;
  a.nice_name = nice_name;
  a.name = name.empty() ? nice_name : name;
  a.index = 3;
  for (auto& [ip, prefix] : ips) a.ips.push_back({ip, prefix, ip.find(':') != std::string::npos});
  return a;
}

std::uint32_t v4(const char* text) { return *platform::parse_ipv4(text); }

}  // namespace

TEST(NetworkScan, PrivateBlocks) {
  struct {
    const char* ip;
    bool private_;
  } cases[] = {
      {"0.1.2.3", true},         {"10.0.0.1", true},       {"10.255.255.255", true},
      {"11.0.0.1", false},       {"100.64.0.1", false},    {"100.127.255.254", false},
      {"127.0.0.1", false},      {"169.254.10.1", false},  {"172.15.255.255", false},
      {"172.16.0.1", true},      {"172.31.255.255", true}, {"172.32.0.0", false},
      {"192.0.0.8", true},       {"192.0.0.9", false},     {"192.0.0.10", false},
      {"192.0.0.11", true},      {"192.0.1.1", false},     {"192.0.2.7", true},
      {"192.88.99.1", false},    {"192.168.1.1", true},    {"192.169.0.1", false},
      {"198.17.255.255", false}, {"198.18.0.1", true},     {"198.19.255.255", true},
      {"198.20.0.0", false},     {"198.51.100.9", true},   {"203.0.113.9", true},
      {"203.0.114.1", false},    {"224.0.0.251", false},   {"240.0.0.1", true},
      {"255.255.255.255", true}, {"8.8.8.8", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wifi::is_private(v4(c.ip)), c.private_) << c.ip;
}

TEST(NetworkScan, RealAdaptersFirstVirtualOnesDroppedNetworksCutTo23) {
  auto got = wifi::lan_addresses({adapter("Ethernet", {{"10.0.5.7", 16}}),
                                  adapter("vEthernet (Default Switch) Hyper-V", {{"172.20.48.1", 20}}),
                                  adapter("Wi-Fi", {{"192.168.1.23", 24}, {"fe80::1", 64}})});
  EXPECT_EQ(got.networks, (std::vector<std::string>{"192.168.1.0/24", "10.0.4.0/23"}));
  ASSERT_EQ(got.addresses.size(), 762u);
  EXPECT_EQ(got.addresses.front(), "192.168.1.1");
  EXPECT_EQ(got.addresses[21], "192.168.1.22");
  EXPECT_EQ(got.addresses[22], "192.168.1.24");
  EXPECT_EQ(got.addresses[252], "192.168.1.254");
  EXPECT_EQ(got.addresses[253], "10.0.4.1");
  EXPECT_EQ(std::count(got.addresses.begin(), got.addresses.end(), "10.0.5.7"), 0);
  EXPECT_EQ(got.addresses.back(), "10.0.5.254");
}

TEST(NetworkScan, VirtualAdaptersAloneAreStillScanned) {
  auto got = wifi::lan_addresses({adapter("Corporate VPN", {{"10.8.0.6", 24}})});
  EXPECT_EQ(got.networks, (std::vector<std::string>{"10.8.0.0/24"}));
  EXPECT_EQ(got.addresses.size(), 253u);
  // The label is the friendly name and the system's name, matched without regard to case.
  EXPECT_TRUE(wifi::is_virtual(adapter("Wi-Fi Direct Virtual Adapter", {})));
  EXPECT_TRUE(wifi::is_virtual(adapter("Ethernet 3", {}, "{TAP-Windows}")));
  EXPECT_TRUE(wifi::is_virtual(adapter("docker0", {})));
  EXPECT_FALSE(wifi::is_virtual(adapter("Wi-Fi", {}, "{6F1B2C3D}")));
}

TEST(NetworkScan, SmallNetworksSharedNetworksAndNonCandidates) {
  // A /30: two host addresses, one of them ours.
  auto got = wifi::lan_addresses({adapter("Ethernet", {{"192.168.7.1", 30}})});
  EXPECT_EQ(got.addresses, (std::vector<std::string>{"192.168.7.2"}));
  // /31 and /32 have no network and broadcast addresses to leave out.
  got = wifi::lan_addresses({adapter("P2P", {{"10.1.1.0", 31}}), adapter("Host", {{"10.2.2.2", 32}})});
  EXPECT_EQ(got.addresses, (std::vector<std::string>{"10.1.1.1"}));
  EXPECT_EQ(got.networks, (std::vector<std::string>{"10.1.1.0/31", "10.2.2.2/32"}));
  // Two adapters in one network: scanned once, only the first adapter's address left out.
  got = wifi::lan_addresses(
      {adapter("Ethernet", {{"192.168.5.10", 24}}), adapter("Wi-Fi", {{"192.168.5.11", 24}})});
  EXPECT_EQ(got.networks, (std::vector<std::string>{"192.168.5.0/24"}));
  EXPECT_EQ(got.addresses.size(), 253u);
  EXPECT_NE(std::find(got.addresses.begin(), got.addresses.end(), "192.168.5.11"), got.addresses.end());
  // Shared, link-local, loopback and IPv6 addresses give nothing.
  got = wifi::lan_addresses({adapter("Carrier", {{"100.64.3.4", 10}}),
                             adapter("APIPA", {{"169.254.3.4", 16}}), adapter("lo", {{"127.0.0.1", 8}}),
                             adapter("v6", {{"fd00::5", 64}, {"fe80::5", 64}})});
  EXPECT_TRUE(got.addresses.empty());
  EXPECT_TRUE(got.networks.empty());
}

TEST(NetworkScan, TheLimitCutsAddressesNotNetworks) {
  auto got = wifi::lan_addresses({adapter("A", {{"10.1.0.5", 16}}), adapter("B", {{"10.2.0.5", 16}}),
                                  adapter("C", {{"172.16.0.5", 16}})});
  EXPECT_EQ(got.networks, (std::vector<std::string>{"10.1.0.0/23", "10.2.0.0/23", "172.16.0.0/23"}));
  ASSERT_EQ(got.addresses.size(), 1100u);
  EXPECT_EQ(got.addresses[1017], "10.2.1.254");
  EXPECT_EQ(got.addresses.back(), "172.16.0.83");  // inside the third network: 1527 were there
  EXPECT_EQ(wifi::lan_addresses({adapter("A", {{"10.1.0.5", 16}})}, 10).addresses.size(), 10u);
}

TEST(NetworkScan, TheLoopbackLaboratoryCountsOnlyLoopback) {
  auto got =
      wifi::lan_addresses({adapter("Wi-Fi", {{"192.168.1.23", 24}}), adapter("lo", {{"127.33.0.1", 29}})},
                          1100, /*loopback_only=*/true);
  EXPECT_EQ(got.networks, (std::vector<std::string>{"127.33.0.0/29"}));
  EXPECT_EQ(got.addresses,
            (std::vector<std::string>{"127.33.0.2", "127.33.0.3", "127.33.0.4", "127.33.0.5", "127.33.0.6"}));
  // Test programs run in the laboratory: nothing but loopback may be reached.
  EXPECT_TRUE(wifi::surroundings().loopback_only);
  EXPECT_TRUE(wifi::may_connect("127.9.9.9"));
  EXPECT_TRUE(wifi::may_connect("::1"));
  EXPECT_FALSE(wifi::may_connect("192.168.1.1"));
  EXPECT_FALSE(wifi::may_connect("fe80::1%2"));
  EXPECT_TRUE(wifi::lan_addresses().addresses.empty());
}

TEST(NetworkScan, ProbeGivesTheOpenAddressesInInputOrder) {
  EXPECT_TRUE(wifi::open_hosts({}).empty());
  // Listeners on three loopback addresses at one port; the others refuse.
  auto first = fakes::Listener::tcp(0, "127.61.0.2");
  std::uint16_t port = first.port();
  auto second = fakes::Listener::tcp(port, "127.61.0.5");
  auto third = fakes::Listener::tcp(port, "127.61.0.3");
  std::vector<std::string> addresses = {"127.61.0.9", "127.61.0.5", "not an address",
                                        "127.61.0.2", "127.61.0.4", "127.61.0.3"};
  EXPECT_EQ(wifi::open_hosts(addresses, port, 1500ms),
            (std::vector<std::string>{"127.61.0.5", "127.61.0.2", "127.61.0.3"}));
}

// A listener whose queue is full: it drops new connection requests, so a connection never completes.
class HangingListener {
 public:
  explicit HangingListener(const std::string& address, std::uint16_t port = 0) {
    ios::io::start_sockets();
    fd_ = ios::io::open_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(*platform::parse_ipv4(address));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 0) != 0)
      throw std::runtime_error("cannot listen");
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    for (int i = 0; i < 2; ++i) {
      int c = ios::io::open_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
      ios::io::set_nonblocking(c);
      ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      fillers_.push_back(c);
    }
  }
  ~HangingListener() {
    for (int c : fillers_) ios::io::close_socket(c);
    ios::io::close_socket(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_;
  std::vector<int> fillers_;
};

TEST(NetworkScan, AConnectionThatTakesTooLongCountsAsClosed) {
  HangingListener hanging("127.61.1.2");
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(wifi::open_hosts({"127.61.1.2"}, hanging.port(), 300ms).empty());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
}

TEST(NetworkScan, ProbeEndsOnCancel) {
  HangingListener hanging("127.61.2.2");
  auto cancel = std::make_shared<ios::io::Cancel>();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel->cancel();
  });
  auto start = std::chrono::steady_clock::now();
  try {
    wifi::open_hosts({"127.61.2.2"}, hanging.port(), 60s, cancel);
    ADD_FAILURE() << "not cancelled";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Kind::CancelledError);
  }
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(NetworkScan, AtMost128AttemptsAtOnce) {
  // 130 addresses that never complete a connection: the last two can only start once the first attempts
  // have run out of time, so the probe takes two time limits, not one.
  std::vector<std::unique_ptr<HangingListener>> hanging;
  hanging.push_back(std::make_unique<HangingListener>("127.62.0.1"));
  std::uint16_t port = hanging[0]->port();
  std::vector<std::string> addresses = {"127.62.0.1"};
  for (int i = 2; i <= 130; ++i) {
    std::string a = "127.62.0." + std::to_string(i);
    hanging.push_back(std::make_unique<HangingListener>(a, port));
    addresses.push_back(a);
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(wifi::open_hosts(addresses, port, 400ms).empty());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 790ms);
}
