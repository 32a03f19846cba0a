#pragma once
// RemotePairing records: what Wi-Fi pairing with an iPhone on iOS 17 and later leaves on this PC. One
// property-list file per phone, "remote_<identifier>.plist", beside the classic lockdown records in the
// data folder, readable by the user alone.
//
// The keys are a superset of pymobiledevice3's remote records (public_key, private_key,
// remote_unlock_host_key, host_identifier, peer_alt_irk), so records of either kind read the same way; we
// also keep the phone's own identifier and Ed25519 key, so that its pair-verify answer can be checked.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ios/io/io.h"
#include "ios/plist/plist.h"

namespace zelvor::ios::rpair {

using io::Bytes;

// The key under which a record holds the phone's alternate identity-resolving key (16 bytes), which
// proves the phone's rotating Bonjour identifier. Records made before it was kept lack it.
inline constexpr const char* PEER_ALT_IRK_KEY = "peer_alt_irk";

inline constexpr std::size_t ALT_IRK_SIZE = 16;

struct RemotePairRecord;
// True when the record holds an altIRK of the right size, the only kind that can match an announcement.
bool has_usable_alt_irk(const RemotePairRecord& record);

struct RemotePairRecord {
  std::string host_identifier;  // how this PC names itself to the phone
  Bytes host_public_key;        // Ed25519, 32 bytes
  Bytes host_private_key;       // Ed25519 seed, 32 bytes
  std::string remote_unlock_host_key;
  std::string peer_identifier;  // the phone's pairing identifier
  Bytes peer_public_key;        // Ed25519, 32 bytes; empty in records that predate it
  std::optional<Bytes> peer_alt_irk;

  plist::Plist to_plist() const;
  // ValueError when the host key pair is missing or has the wrong size.
  static RemotePairRecord from_plist(const plist::Plist& p);
};

// One stored record as the listing gives it: the phone's identifier (the UDID for records made over
// USB), the file, and the file's contents as stored.
struct RemotePairRecordEntry {
  std::string identifier;
  std::filesystem::path path;
  plist::Plist contents;
};

// True for identifiers that may become part of a file name: 1 to 64 letters, digits and "-".
bool is_valid_remote_identifier(const std::string& identifier);

struct RemotePairRecordStore {
  std::filesystem::path folder;  // <data folder>/lockdown

  static RemotePairRecordStore defaults();

  // ValueError for an identifier that fails is_valid_remote_identifier.
  std::filesystem::path path_of(const std::string& identifier) const;
  // The record for this phone, or none (also when the file cannot be read as a record).
  std::optional<RemotePairRecord> find(const std::string& identifier) const;
  // Writes the record (atomically, owner-only) under `identifier`.
  void save(const std::string& identifier, const RemotePairRecord& record) const;
  void remove(const std::string& identifier) const;
  // Every stored record, in file-name order. Files that are not property-list dictionaries are
  // skipped with one printed line; a folder that cannot be listed raises.
  std::vector<RemotePairRecordEntry> entries() const;
};

std::vector<RemotePairRecordEntry> iter_remote_pair_records_by_identifier(
    const RemotePairRecordStore& store = RemotePairRecordStore::defaults());
std::vector<std::string> iter_remote_paired_identifiers(
    const RemotePairRecordStore& store = RemotePairRecordStore::defaults());

}  // namespace zelvor::ios::rpair
