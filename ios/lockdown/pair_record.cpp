/*
 * Converts pair records to and from property lists and looks them up in up to three places:
 * usbmuxd, the platform's lockdown folder and our own folder. Saving goes to our own folder first
 * and then, if a device id is given, to usbmuxd. Our own copy also carries the phone's Wi-Fi
 * address, which find() adds to a record from elsewhere when both belong to the same pairing.
 * Identifiers are checked before they become file names.
 */
#include "ios/lockdown/pair_record.h"

#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>

#include "ios/usbmux/usbmux.h"
#include "platform/paths.h"

namespace zelvor::ios::lockdown {

namespace {

// Accepts a PEM text stored as data or as a string; a missing entry or another type gives an empty
// text, which from_plist() judges.
std::string pem_field(const plist::Plist& p, const char* key) {
  auto v = p.view().get(key);
  if (auto d = v.as_data()) return plist::to_string(*d);
  if (auto s = v.as_string()) return *s;
  return {};
}

// A missing file is simply no record. One that cannot be parsed or lacks required entries is
// logged and treated the same, so the search can go on.
std::optional<PairRecord> read_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  try {
    return PairRecord::from_plist(plist::Plist::parse(ss.str()));
  } catch (const Error& e) {
    std::cout << "Ignoring the unreadable pair record " << platform::path_to_utf8(path) << ": " << e.what()
              << std::endl;
    return std::nullopt;
  }
}

}  // namespace

plist::Plist PairRecord::to_plist() const {
  auto p = plist::Plist::dict();
  p.set("HostID", host_id).set("SystemBUID", system_buid);
  p.set("HostCertificate", plist::Plist::data(host_certificate));
  p.set("HostPrivateKey", plist::Plist::data(host_private_key));
  p.set("RootCertificate", plist::Plist::data(root_certificate));
  p.set("RootPrivateKey", plist::Plist::data(root_private_key));
  p.set("DeviceCertificate", plist::Plist::data(device_certificate));
  // The two optional entries are left out when empty, and from_plist() reads their absence back as
  // empty.
  if (!escrow_bag.empty()) p.set("EscrowBag", plist::Plist::data(escrow_bag));
  if (!wifi_mac_address.empty()) p.set("WiFiMACAddress", wifi_mac_address);
  return p;
}

PairRecord PairRecord::from_plist(const plist::Plist& p) {
  PairRecord r;
  r.host_id = p.get_string("HostID").value_or("");
  r.system_buid = p.get_string("SystemBUID").value_or("");
  r.host_certificate = pem_field(p, "HostCertificate");
  r.host_private_key = pem_field(p, "HostPrivateKey");
  r.root_certificate = pem_field(p, "RootCertificate");
  r.root_private_key = pem_field(p, "RootPrivateKey");
  r.device_certificate = pem_field(p, "DeviceCertificate");
  r.escrow_bag = p.get_data("EscrowBag").value_or(io::Bytes{});
  r.wifi_mac_address = p.get_string("WiFiMACAddress").value_or("");
  // These three are what opening a session with TLS takes; the other entries may be missing.
  if (r.host_id.empty() || r.host_certificate.empty() || r.host_private_key.empty())
    throw value_error("The pair record lacks HostID or the host certificate.");
  return r;
}

// Either 40 hex digits, or 8 and 16 hex digits joined by a dash, 25 characters in all.
bool is_valid_udid(const std::string& udid) {
  static const std::regex pattern("^([0-9A-Fa-f]{40}|[0-9A-Fa-f]{8}-[0-9A-Fa-f]{16})$");
  return std::regex_match(udid, pattern);
}

// The identifier becomes part of a path, and the accepted forms contain no separators or dots. The
// message quotes at most 64 characters of a bad one.
static void check_udid(const std::string& udid) {
  if (!is_valid_udid(udid)) throw value_error("Not a phone identifier: " + udid.substr(0, 64));
}

PairRecordStore PairRecordStore::defaults() {
  PairRecordStore s;
  s.own_folder = platform::data_folder() / "lockdown";
#ifdef _WIN32
  s.platform_folder = platform::program_data_folder() / "Apple" / "Lockdown";
#else
  s.platform_folder = "/var/lib/lockdown";
#endif
  return s;
}

std::filesystem::path PairRecordStore::own_path(const std::string& udid) const {
  check_udid(udid);
  return own_folder / (udid + ".plist");
}

std::optional<PairRecord> PairRecordStore::find_own(const std::string& udid) const {
  return read_file(own_path(udid));
}

// Records from usbmuxd win over the platform's folder, and both win over our own. A usbmuxd record
// that cannot be used is skipped without a message and the folder is tried next.
std::optional<PairRecord> PairRecordStore::find(const std::string& udid) const {
  check_udid(udid);
  std::optional<PairRecord> own = find_own(udid);
  std::optional<PairRecord> found;
  if (ask_usbmuxd) {
    if (auto p = usbmux::read_pair_record(udid)) {
      try {
        found = PairRecord::from_plist(*p);
      } catch (const Error&) {
      }
    }
  }
  if (!found && !platform_folder.empty()) found = read_file(platform_folder / (udid + ".plist"));
  if (!found) return own;
  // usbmuxd's and the platform's records lack the phone's Wi-Fi MAC; keep ours when it is the same pairing.
  if (found->wifi_mac_address.empty() && own && own->host_id == found->host_id)
    found->wifi_mac_address = own->wifi_mac_address;
  return found;
}

// Failing to write our own copy is an error, while a refusal by usbmuxd is only logged, because
// the pairing can already be used from our file.
void PairRecordStore::save(const std::string& udid, const PairRecord& record,
                           std::optional<std::uint32_t> usbmux_device_id) const {
  auto path = own_path(udid);
  std::filesystem::create_directories(own_folder);
  // The new text is written beside the record and then put in its place, so a failed write throws
  // with the previous record untouched.
  auto tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << record.to_plist().to_xml();
    if (!out.flush()) throw runtime_error("Cannot write " + platform::path_to_utf8(tmp));
  }
#ifndef _WIN32
  std::filesystem::permissions(tmp, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
  platform::replace_file(tmp, path);
  if (usbmux_device_id) {
    try {
      auto p = record.to_plist();
      // usbmuxd gets the record without this entry, which our own file keeps.
      p.remove("WiFiMACAddress");
      usbmux::save_pair_record(udid, *usbmux_device_id, p);
    } catch (const Error& e) {
      std::cout << "The mobile device service did not take the pair record: " << e.what() << std::endl;
    }
  }
}

// A file that is absent or cannot be removed is ignored, but an invalid identifier still throws
// from own_path().
void PairRecordStore::remove_own(const std::string& udid) const {
  std::error_code ec;
  std::filesystem::remove(own_path(udid), ec);
}

}  // namespace zelvor::ios::lockdown
