// Scan candidates from injected adapter tables (pure computation: nothing is probed), and the port probe
// against listeners on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "ios/io/socket_os.h"
#ifdef _WIN32
#include <iphlpapi.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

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

TEST(NetworkScan, VirtualAdaptersAreKnownByTheirDescriptionToo) {
  // Friendly name, system name and description as Windows reports them.
  struct Case {
    const char* nice_name;
    const char* name;
    const char* description;
    bool virtual_;
  };
  const Case cases[] = {
      {"Local Area Connection* 2", "{5D6A1E4B-0C3F-4E5A-9B1C-2F7A8D9E0C11}",
       "Microsoft Wi-Fi Direct Virtual Adapter #2", true},  // Mobile Hotspot
      {"Local Area Connection* 1", "{8E2C4A61-7B3D-4F2E-A1C9-6D5B0E3F7A22}",
       "Microsoft Wi-Fi Direct Virtual Adapter", true},
      {"Office", "{1A2B3C4D-5E6F-4A7B-8C9D-0E1F2A3B4C5D}", "TAP-Windows Adapter V9", true},  // renamed TAP
      {"Home tunnel", "{9F8E7D6C-5B4A-4392-8170-6F5E4D3C2B1A}", "WireGuard Tunnel", true},
      {"Ethernet 4", "{2B3C4D5E-6F70-4812-93A4-B5C6D7E8F901}", "WAN Miniport (IP)", true},
      {"Wi-Fi", "{6F1B2C3D-4E5F-4061-8273-9A4B5C6D7E8F}", "Intel(R) Wi-Fi 6 AX201 160MHz", false},
      {"Ethernet", "{3C4D5E6F-7081-4923-A4B5-C6D7E8F90A1B}", "Realtek PCIe GbE Family Controller", false},
  };
  for (const auto& c : cases) {
    Adapter a = adapter(c.nice_name, {}, c.name);
    a.description = c.description;
    EXPECT_EQ(wifi::is_virtual(a), c.virtual_) << c.nice_name << " / " << c.description;
  }
  // The hotspot listed first is dropped beside the real Wi-Fi, also when read from an adapter file.
  auto table = wifi::adapters_from_json(R"([
    {"name": "{5D6A}", "nice_name": "Local Area Connection* 2",
     "description": "Microsoft Wi-Fi Direct Virtual Adapter #2",
     "ips": [{"ip": "192.168.137.1", "network_prefix": 24}]},
    {"name": "{6F1B}", "nice_name": "Wi-Fi", "description": "Intel(R) Wi-Fi 6 AX201 160MHz",
     "ips": [{"ip": "10.1.2.3", "network_prefix": 24}]}])");
  EXPECT_EQ(wifi::lan_addresses(table).networks, (std::vector<std::string>{"10.1.2.0/24"}));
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
    address_ = *platform::parse_ipv4(address);
    sa.sin_addr.s_addr = htonl(address_);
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
  // Its own filling connections (those that never complete stay connecting too) as (listening address,
  // local port): a local port alone may serve connections to other addresses as well.
  std::vector<std::pair<std::uint32_t, std::uint16_t>> fillers() const {
    std::vector<std::pair<std::uint32_t, std::uint16_t>> out;
    for (int c : fillers_) {
      sockaddr_in local{};
      socklen_t len = sizeof local;
      if (::getsockname(c, reinterpret_cast<sockaddr*>(&local), &len) == 0)
        out.emplace_back(address_, ntohs(local.sin_port));
    }
    return out;
  }

 private:
  int fd_;
  std::uint32_t address_ = 0;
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

namespace {

// How many of this machine's TCP connections are still connecting (SYN sent, no answer yet) to `port`
// on an address of 127.62.0.0/24, but for those in `skip` (address, local port): the kernel's own table, so
// every attempt in flight counts.
int connecting_to(std::uint16_t port, const std::set<std::pair<std::uint32_t, std::uint16_t>>& skip) {
  int n = 0;
#ifdef _WIN32
  ULONG size = 0;
  if (GetTcpTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER) return -1;
  std::vector<unsigned char> buffer(size + 4096);
  size = static_cast<ULONG>(buffer.size());
  auto* table = reinterpret_cast<MIB_TCPTABLE*>(buffer.data());
  if (GetTcpTable(table, &size, FALSE) != NO_ERROR) return -1;
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW& row = table->table[i];
    std::uint32_t remote = ntohl(row.dwRemoteAddr);
    if (row.dwState == MIB_TCP_STATE_SYN_SENT && (remote >> 8) == 0x7F3E00 &&
        ntohs(static_cast<u_short>(row.dwRemotePort)) == port &&
        !skip.count({remote, ntohs(static_cast<u_short>(row.dwLocalPort))}))
      ++n;
  }
#else
  // The kernel's listing is no snapshot: while other programs open and close connections it may skip an
  // entry (that only lowers one sample) or show one twice (each connection is counted once).
  std::set<std::pair<std::uint32_t, std::uint16_t>> seen;
  std::string table;
  int fd = ::open("/proc/net/tcp", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::vector<char> buffer(4 << 20);
  for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;) table.append(buffer.data(), got);
  ::close(fd);
  std::istringstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    auto colon = remote.find(':');
    if (state != "02" || colon != 8) continue;
    // The address as the kernel holds it (network order) printed as one host-order number.
    std::uint32_t raw = static_cast<std::uint32_t>(std::stoul(remote.substr(0, 8), nullptr, 16));
    std::uint32_t remote_ip = ntohl(raw);
    auto remote_port = static_cast<std::uint16_t>(std::stoul(remote.substr(9), nullptr, 16));
    auto local_port = static_cast<std::uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
    if ((remote_ip >> 8) == 0x7F3E00 && remote_port == port && !skip.count({remote_ip, local_port}))
      seen.emplace(remote_ip, local_port);
  }
  n = static_cast<int>(seen.size());
#endif
  return n;
}

}  // namespace

TEST(NetworkScan, AtMost128AttemptsAtOnce) {
  // 200 addresses that never complete a connection: 128 attempts start at once, the others only as
  // earlier ones run out of time. The kernel's table of connections shows how many are in flight. Its
  // listing is no snapshot, so a listing made while attempts end and others start may show both: only
  // listings made before the first attempt can have run out of time count.
  std::vector<std::unique_ptr<HangingListener>> hanging;
  hanging.push_back(std::make_unique<HangingListener>("127.62.0.1"));
  std::uint16_t port = hanging[0]->port();
  std::vector<std::string> addresses = {"127.62.0.1"};
  for (int i = 2; i <= 200; ++i) {
    std::string a = "127.62.0." + std::to_string(i);
    hanging.push_back(std::make_unique<HangingListener>(a, port));
    addresses.push_back(a);
  }
  std::set<std::pair<std::uint32_t, std::uint16_t>> fillers;
  for (const auto& h : hanging)
    for (auto f : h->fillers()) fillers.insert(f);
  ASSERT_EQ(connecting_to(port, fillers), 0);
  // Long enough that a listing of the table (which takes more than a second under Wine on a loaded
  // machine) fits before the first attempts run out of time.
  const auto limit = 6000ms;
  std::atomic<bool> done{false};
  std::atomic<int> most{0};
  auto start = std::chrono::steady_clock::now();
  std::thread watch([&] {
    while (!done) {
      int now = connecting_to(port, fillers);
      if (std::chrono::steady_clock::now() - start < limit - 300ms) most = std::max(most.load(), now);
      std::this_thread::sleep_for(2ms);
    }
  });
  EXPECT_TRUE(wifi::open_hosts(addresses, port, limit).empty());
  auto took = std::chrono::steady_clock::now() - start;
  done = true;
  watch.join();
  EXPECT_EQ(most.load(), 128);
  // The last 72 could only start once the first attempts had run out of time.
  EXPECT_GE(took, 2 * limit);
}
