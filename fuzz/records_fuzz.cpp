// The records the program keeps on disk, as the user's disk (or another program) may hold them:
//   wifi_hosts.json: remembering or forgetting one phone keeps every other phone's entry as it was;
//   lockdown and RemotePairing pair records: a record read from a file, or made from any field values,
//   reads back equal after a save.
// Input: one byte that chooses the record, then the file's contents (or the field values, split at NUL
// bytes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/windows_setup/powershell.h"
#include "fuzz/fuzz_folder.h"
#include "ios/lockdown/pair_record.h"
#include "ios/rpair/remote_record.h"
#include "platform/error.h"
#include "platform/outside_json.h"
#include "wifi/address_cache.h"

using namespace zelvor;
using namespace zelvor::ios;
using ojson = nlohmann::ordered_json;

namespace {

const std::string UDID_A = "00008110-000A1B2C3D4E801E";
const std::string UDID_B = "00008110-000A1B2C3D4E802F";

// The file's object as the cache reads it, or none.
std::optional<ojson> object_of(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (s.rfind("\xEF\xBB\xBF", 0) == 0) return std::nullopt;
  auto j = try_parse_outside_ordered_json(s);
  if (!j || !j->is_object()) return std::nullopt;
  return j;
}

// Every entry of `before` but `key` is in `after` with the same value.
void others_kept(const ojson& before, const ojson& after, const std::string& key) {
  for (auto it = before.begin(); it != before.end(); ++it) {
    if (it.key() == key) continue;
    auto found = after.find(it.key());
    if (found == after.end() || *found != it.value()) __builtin_trap();
  }
}

void hosts(const std::string& content, const std::string& key) {
  auto file = fuzz::fuzz_folder() / "wifi_hosts.json";
  fuzz::write_file(file, content);
  auto before = object_of(file);
  wifi::remember(file, key, "fd00::1");
  if (wifi::remembered(file, key) != "fd00::1") __builtin_trap();
  auto after = object_of(file);
  if (!after) __builtin_trap();
  if (before) others_kept(*before, *after, key);
  wifi::forget(file, key);
  if (wifi::remembered(file, key)) __builtin_trap();
  auto gone = object_of(file);
  if (!gone || gone->contains(key)) __builtin_trap();
  others_kept(*after, *gone, key);
}

std::vector<std::string> fields(std::string_view input, std::size_t count) {
  std::vector<std::string> out;
  while (out.size() < count) {
    std::size_t end = input.find('\0');
    out.emplace_back(input.substr(0, end));
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  }
  return out;
}

io::Bytes bytes(const std::string& s) { return io::Bytes(s.begin(), s.end()); }

bool same(const lockdown::PairRecord& a, const lockdown::PairRecord& b) {
  return a.host_id == b.host_id && a.system_buid == b.system_buid &&
         a.host_certificate == b.host_certificate && a.host_private_key == b.host_private_key &&
         a.root_certificate == b.root_certificate && a.root_private_key == b.root_private_key &&
         a.device_certificate == b.device_certificate && a.escrow_bag == b.escrow_bag &&
         a.wifi_mac_address == b.wifi_mac_address;
}

bool same(const rpair::RemotePairRecord& a, const rpair::RemotePairRecord& b) {
  return a.host_identifier == b.host_identifier && a.host_public_key == b.host_public_key &&
         a.host_private_key == b.host_private_key && a.remote_unlock_host_key == b.remote_unlock_host_key &&
         a.peer_identifier == b.peer_identifier && a.peer_public_key == b.peer_public_key &&
         a.peer_alt_irk == b.peer_alt_irk;
}

void lockdown_saved(const lockdown::PairRecordStore& store, const lockdown::PairRecord& record) {
  store.save(UDID_B, record, std::nullopt);
  auto back = store.find_own(UDID_B);
  if (!back || !same(*back, record)) __builtin_trap();
}

void remote_saved(const rpair::RemotePairRecordStore& store, const rpair::RemotePairRecord& record) {
  store.save(UDID_B, record);
  auto back = store.find(UDID_B);
  if (!back || !same(*back, record)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& dir = fuzz::fuzz_folder();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    std::filesystem::remove_all(entry.path(), ec);
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  lockdown::PairRecordStore locks;
  locks.own_folder = dir / "lockdown";
  locks.ask_usbmuxd = false;
  rpair::RemotePairRecordStore remotes{dir / "lockdown"};
  switch (data[0] % 5) {
    case 0:
      hosts(rest, UDID_A);
      break;
    case 1: {
      // A key the file may hold already, with a value of any kind. Keys are made from phone identifiers:
      // always UTF-8.
      auto f = fields(rest, 2);
      if (windows_setup::utf8_code_points(f[0])) hosts(f[1], f[0]);
      break;
    }
    case 2: {
      std::filesystem::create_directories(locks.own_folder);
      fuzz::write_file(locks.own_path(UDID_A), rest);
      if (auto found = locks.find_own(UDID_A)) lockdown_saved(locks, *found);
      auto f = fields(rest, 9);
      lockdown::PairRecord r{f[0], f[1], f[2], f[3], f[4], f[5], f[6], bytes(f[7]), f[8]};
      if (!r.host_id.empty() && !r.host_certificate.empty() && !r.host_private_key.empty())
        lockdown_saved(locks, r);
      break;
    }
    default: {
      std::filesystem::create_directories(remotes.folder);
      fuzz::write_file(remotes.path_of(UDID_A), rest);
      if (auto found = remotes.find(UDID_A)) remote_saved(remotes, *found);
      auto f = fields(rest, 5);
      rpair::RemotePairRecord r;
      r.host_identifier = f[0];
      r.host_public_key = io::Bytes(32, 1);
      r.host_private_key = io::Bytes(32, 2);
      r.remote_unlock_host_key = f[1];
      r.peer_identifier = f[2];
      if (f[3].size() == 32) r.peer_public_key = bytes(f[3]);
      if (data[0] % 5 == 4) r.peer_alt_irk = bytes(f[4]);
      remote_saved(remotes, r);
      break;
    }
  }
  return 0;
}
