#pragma once
// Lockdown pair records: what pairing leaves on both sides, and where the PC keeps it.
#include <filesystem>
#include <optional>
#include <string>

#include "ios/plist/plist.h"

namespace zelvor::ios::lockdown {

struct PairRecord {
  std::string host_id;
  std::string system_buid;
  std::string host_certificate;    // PEM
  std::string host_private_key;    // PEM
  std::string root_certificate;    // PEM
  std::string root_private_key;    // PEM
  std::string device_certificate;  // PEM
  io::Bytes escrow_bag;
  std::string wifi_mac_address;  // the phone's Wi-Fi MAC; matches its Wi-Fi announcements

  plist::Plist to_plist() const;
  // ValueError when HostID or the host certificate and key are missing.
  static PairRecord from_plist(const plist::Plist& p);
};

// True for the two shapes of Apple device identifiers (40 hex digits, or 8 + "-" + 16 hex digits).
// Checked before an identifier becomes part of a file name.
bool is_valid_udid(const std::string& udid);

// Where records are looked for, in order: usbmuxd, the platform's lockdown folder, our own copy in
// the data folder. Folders are injectable for tests.
struct PairRecordStore {
  std::filesystem::path own_folder;       // <data folder>/lockdown
  std::filesystem::path platform_folder;  // /var/lib/lockdown, or ProgramData\Apple\Lockdown
  bool ask_usbmuxd = true;

  static PairRecordStore defaults();

  // The first usable record, or none. ValueError for an identifier of the wrong shape.
  std::optional<PairRecord> find(const std::string& udid) const;
  std::optional<PairRecord> find_own(const std::string& udid) const;
  // Writes our own copy (atomically) and, when a device id is given, hands it to usbmuxd as well
  // (a failure there is not fatal: our copy is enough).
  void save(const std::string& udid, const PairRecord& record,
            std::optional<std::uint32_t> usbmux_device_id) const;
  void remove_own(const std::string& udid) const;
  std::filesystem::path own_path(const std::string& udid) const;
};

}  // namespace zelvor::ios::lockdown
