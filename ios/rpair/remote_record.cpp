/*
 * Keeps one property-list file per phone in a folder and converts between such files and
 * RemotePairRecord. The file name carries the phone's identifier, so path_of and identifier_of
 * must stay inverses of each other. Looking up one phone checks the keys and gives nothing for an
 * unusable file, whereas the listing hands back contents without those checks. Saving writes a
 * temporary file first, so a failed write leaves the old record in place.
 */
#include "ios/rpair/remote_record.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>

#include "ios/lockdown/pair_record.h"
#include "platform/error.h"
#include "platform/paths.h"

namespace zelvor::ios::rpair {

// An altIRK can be present yet empty, since from_plist sets the field whenever the key exists; the
// size check rules that out too.
bool has_usable_alt_irk(const RemotePairRecord& record) {
  return record.peer_alt_irk && record.peer_alt_irk->size() == ALT_IRK_SIZE;
}

namespace {

constexpr const char* PREFIX = "remote_";
constexpr const char* SUFFIX = ".plist";

// A file that cannot be opened, does not parse or has no dictionary at its root gives none.
std::optional<plist::Plist> read_plist(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  try {
    plist::Plist p = plist::Plist::parse(ss.str());
    if (p.view().type() != plist::Type::Dict) return std::nullopt;
    return p;
  } catch (const Error&) {
    return std::nullopt;
  }
}

Bytes data_or_empty(const plist::Plist& p, const char* key) { return p.get_data(key).value_or(Bytes{}); }

// The identifier part of "remote_<identifier>.plist", or none for any other file name.
std::optional<std::string> identifier_of(const std::filesystem::path& file) {
  std::string name = platform::path_to_utf8(file.filename());
  std::string prefix = PREFIX, suffix = SUFFIX;
  // Prefix and suffix take 7 and 6 characters, so a name needs at least 14. "remote_A1-b.plist"
  // has 17 and yields "A1-b", while a leftover ".plist.tmp" file fails the suffix test below.
  if (name.size() <= prefix.size() + suffix.size()) return std::nullopt;
  if (name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return std::nullopt;
  std::string id = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (!is_valid_remote_identifier(id)) return std::nullopt;
  return id;
}

}  // namespace

plist::Plist RemotePairRecord::to_plist() const {
  auto p = plist::Plist::dict();
  p.set("host_identifier", host_identifier);
  p.set("public_key", plist::Plist::data(host_public_key));
  p.set("private_key", plist::Plist::data(host_private_key));
  // A key read from data (pymobiledevice3's form) may hold NUL bytes, where a property-list string ends:
  // such a key stays data, so that it reads back whole.
  if (remote_unlock_host_key.find('\0') == std::string::npos)
    p.set("remote_unlock_host_key", remote_unlock_host_key);
  else
    p.set("remote_unlock_host_key", plist::Plist::data(remote_unlock_host_key));
  if (!peer_identifier.empty()) p.set("peer_identifier", peer_identifier);
  if (!peer_public_key.empty()) p.set("peer_public_key", plist::Plist::data(peer_public_key));
  if (peer_alt_irk) p.set(PEER_ALT_IRK_KEY, plist::Plist::data(*peer_alt_irk));
  return p;
}

RemotePairRecord RemotePairRecord::from_plist(const plist::Plist& p) {
  RemotePairRecord r;
  r.host_identifier = p.get_string("host_identifier").value_or("");
  r.host_public_key = data_or_empty(p, "public_key");
  r.host_private_key = data_or_empty(p, "private_key");
  // pymobiledevice3 may store the unlock key as text or as data.
  if (auto s = p.get_string("remote_unlock_host_key"))
    r.remote_unlock_host_key = *s;
  else if (auto d = p.get_data("remote_unlock_host_key"))
    r.remote_unlock_host_key = plist::to_string(*d);
  r.peer_identifier = p.get_string("peer_identifier").value_or("");
  r.peer_public_key = data_or_empty(p, "peer_public_key");
  if (p.has(PEER_ALT_IRK_KEY)) r.peer_alt_irk = data_or_empty(p, PEER_ALT_IRK_KEY);
  // A missing key was read as empty bytes, so the size check covers absent keys as well.
  if (r.host_private_key.size() != 32 || r.host_public_key.size() != 32)
    throw value_error("The Wi-Fi pair record lacks a usable key pair.");
  // An empty phone key passes: pair_verify then has nothing to check the phone's signature with
  // and skips that step.
  if (!r.peer_public_key.empty() && r.peer_public_key.size() != 32)
    throw value_error("The Wi-Fi pair record holds a phone key of the wrong size.");
  return r;
}

// With dots and path separators excluded, a name built from the identifier stays inside the
// store's folder. The spelled-out ranges do not depend on the locale.
bool is_valid_remote_identifier(const std::string& identifier) {
  if (identifier.empty() || identifier.size() > 64) return false;
  return std::all_of(identifier.begin(), identifier.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
  });
}

RemotePairRecordStore RemotePairRecordStore::defaults() {
  RemotePairRecordStore s;
  s.folder = platform::data_folder() / "lockdown";
  return s;
}

std::filesystem::path RemotePairRecordStore::path_of(const std::string& identifier) const {
  if (!is_valid_remote_identifier(identifier))
    throw value_error("Not a phone identifier: " + identifier.substr(0, 64));
  return folder / (PREFIX + identifier + SUFFIX);
}

// An invalid identifier raises in path_of, but a missing or unusable file just gives none, which
// connect treats as a phone not yet paired.
std::optional<RemotePairRecord> RemotePairRecordStore::find(const std::string& identifier) const {
  auto path = path_of(identifier);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  auto p = read_plist(path);
  if (!p) return std::nullopt;
  try {
    return RemotePairRecord::from_plist(*p);
  } catch (const Error& e) {
    std::cout << "Ignoring the unusable Wi-Fi pair record " << platform::path_to_utf8(path) << ": "
              << e.what() << std::endl;
    return std::nullopt;
  }
}

void RemotePairRecordStore::save(const std::string& identifier, const RemotePairRecord& record) const {
  auto path = path_of(identifier);
  std::filesystem::create_directories(folder);
  auto tmp = path;
  tmp += ".tmp";
  // The record holds a private key: the file is made owner-only before anything is written to it.
  { std::ofstream(tmp, std::ios::binary | std::ios::trunc); }
  std::filesystem::permissions(tmp, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace);
  {
    // Reopening with trunc empties the file but keeps its permissions. The block closes the stream
    // before replace_file runs, as Windows may refuse to move an open file.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << record.to_plist().to_xml();
    // Buffered output may fail only when it is written out, so the flush must succeed before the
    // old record is replaced.
    if (!out.flush()) throw runtime_error("Cannot write " + platform::path_to_utf8(tmp));
  }
  platform::replace_file(tmp, path);
}

// Callers cannot tell a deleted file from one that was absent or could not be deleted; a bad
// identifier still raises.
void RemotePairRecordStore::remove(const std::string& identifier) const {
  std::error_code ec;
  std::filesystem::remove(path_of(identifier), ec);
}

std::vector<RemotePairRecordEntry> RemotePairRecordStore::entries() const {
  std::vector<RemotePairRecordEntry> out;
  std::error_code ec;
  // A folder that does not exist yet means no records, not an error.
  if (!std::filesystem::is_directory(folder, ec)) return out;
  std::vector<std::filesystem::path> files;
  for (const auto& item : std::filesystem::directory_iterator(folder)) {
    if (item.is_regular_file(ec) && identifier_of(item.path())) files.push_back(item.path());
  }
  // Directory iteration has no fixed order, so the sort makes the listing repeatable.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    auto contents = read_plist(file);
    if (!contents) {
      std::cout << "Ignoring the unreadable Wi-Fi pair record " << platform::path_to_utf8(file) << std::endl;
      continue;
    }
    // The same path passed identifier_of when it was collected, so the dereference is sure to find
    // a value.
    out.push_back({*identifier_of(file), file, std::move(*contents)});
  }
  return out;
}

std::vector<RemotePairRecordEntry> iter_remote_pair_records_by_identifier(
    const RemotePairRecordStore& store) {
  return store.entries();
}

// Being listed does not make a record usable: find may still give none for an identifier whose
// keys from_plist rejects.
std::vector<std::string> iter_remote_paired_identifiers(const RemotePairRecordStore& store) {
  std::vector<std::string> ids;
  for (auto& e : store.entries()) ids.push_back(e.identifier);
  return ids;
}

}  // namespace zelvor::ios::rpair
