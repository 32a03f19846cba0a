/*
 * Exercises the on-disk store of remote pairing records: saving, finding and listing them, and
 * refusing identifiers unfit for a file name. Each test works in its own scratch folder, and some
 * plant files there directly to stand for what other programs or broken writes leave behind.
 * Reading has two paths with different strictness: find turns a file into a typed record or gives
 * nothing, while the listing hands out the parsed property list even when find would reject it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ios/rpair/remote_record.h"
#include "tests/fakes/lib/failure_kind.h"
#include "tests/fakes/lib/files.h"
#include "tests/fakes/lib/ios_fake_net.h"

using namespace zelvor;
using namespace zelvor::ios;
using rpair::RemotePairRecord;
using rpair::RemotePairRecordStore;
using zelvor::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Each key field is filled from the seed with its own offset, so a swapped or stale field shows:
// seed 7 gives host keys of bytes 7 and 8, a peer key of 9 and an alt IRK of 10. Without with_irk
// the optional stays unset, which is not the same as empty.
RemotePairRecord sample(std::uint8_t seed, bool with_irk = true) {
  RemotePairRecord r;
  r.host_identifier = "6F1C3E2A-1111-4222-8333-444455556666";
  r.host_public_key = io::Bytes(32, seed);
  r.host_private_key = io::Bytes(32, static_cast<std::uint8_t>(seed + 1));
  r.remote_unlock_host_key = "unlock-" + std::to_string(seed);
  r.peer_identifier = "PEER-" + std::to_string(seed);
  r.peer_public_key = io::Bytes(32, static_cast<std::uint8_t>(seed + 2));
  if (with_irk) r.peer_alt_irk = io::Bytes(16, static_cast<std::uint8_t>(seed + 3));
  return r;
}

RemotePairRecordStore store_in(const std::string& name) {
  RemotePairRecordStore s;
  s.folder = fs::path(fakes::scratch_dir(name)) / "lockdown";
  return s;
}

}  // namespace

TEST(RemotePairRecords, SavedRecordReadsBackWholeAndIsOwnerOnly) {
  auto store = store_in("rpair_records_roundtrip");
  auto record = sample(7);
  store.save("00008110-000A1B2C3D4E801E", record);
  auto path = store.path_of("00008110-000A1B2C3D4E801E");
  EXPECT_EQ(path.filename(), "remote_00008110-000A1B2C3D4E801E.plist");
  EXPECT_EQ(path.parent_path(), store.folder);
#ifndef _WIN32  // Windows has no POSIX modes: the user's own profile folder keeps it private
  // The mask keeps the nine read, write and execute bits, so this asks for exactly mode 0600; a
  // single group or other bit fails it.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));

  auto back = store.find("00008110-000A1B2C3D4E801E");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->host_identifier, record.host_identifier);
  EXPECT_EQ(back->host_public_key, record.host_public_key);
  EXPECT_EQ(back->host_private_key, record.host_private_key);
  EXPECT_EQ(back->remote_unlock_host_key, record.remote_unlock_host_key);
  EXPECT_EQ(back->peer_identifier, record.peer_identifier);
  EXPECT_EQ(back->peer_public_key, record.peer_public_key);
  EXPECT_EQ(back->peer_alt_irk, record.peer_alt_irk);

  // Saving again replaces the record.
  store.save("00008110-000A1B2C3D4E801E", sample(9, false));
  back = store.find("00008110-000A1B2C3D4E801E");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->peer_identifier, "PEER-9");
  // The first save had an alt IRK and the second has none, so a save that merged into the old file
  // would still show the old one here.
  EXPECT_FALSE(back->peer_alt_irk);
  EXPECT_FALSE(store.find("00008110-000A1B2C3D4E8FFF"));
}

TEST(RemotePairRecords, ListingGivesIdentifierPathAndContentsWithTheAltIrkKey) {
  auto store = store_in("rpair_records_listing");
  store.save("BBBB", sample(1));
  store.save("AAAA", sample(2, false));
  // What the listing must pass over: classic lockdown records, leftovers and foreign files.
  write_file(store.folder / "00008110-000A1B2C3D4E801E.plist", "<plist/>");
  write_file(store.folder / "remote_CCCC.plist.tmp", "partial");
  // Prefix and suffix are right here, but the identifier between them is empty.
  write_file(store.folder / "remote_.plist", "<plist/>");
  write_file(store.folder / "notes.txt", "x");
  // An unreadable record is skipped, not fatal to the others.
  write_file(store.folder / "remote_DDDD.plist", "not a property list");

  auto entries = rpair::iter_remote_pair_records_by_identifier(store);
  ASSERT_EQ(entries.size(), 2u);
  // BBBB was saved first, so the order is that of the identifiers and not of the saves.
  EXPECT_EQ(entries[0].identifier, "AAAA");
  EXPECT_EQ(entries[1].identifier, "BBBB");
  EXPECT_EQ(entries[1].path, store.path_of("BBBB"));
  EXPECT_FALSE(entries[0].contents.has(rpair::PEER_ALT_IRK_KEY));
  ASSERT_TRUE(entries[1].contents.has(rpair::PEER_ALT_IRK_KEY));
  // Seed 1 plus the offset 3 gives bytes of value 4.
  EXPECT_EQ(entries[1].contents.get_data(rpair::PEER_ALT_IRK_KEY), io::Bytes(16, 4));
  EXPECT_EQ(rpair::iter_remote_paired_identifiers(store), (std::vector<std::string>{"AAAA", "BBBB"}));

  // No folder at all: nothing stored yet.
  RemotePairRecordStore empty;
  empty.folder = store.folder / "missing";
  EXPECT_TRUE(rpair::iter_remote_pair_records_by_identifier(empty).empty());
}

TEST(RemotePairRecords, AnEmptyAltIrkStillCounts) {
  auto store = store_in("rpair_records_empty_irk");
  auto r = sample(3);
  // The optional holds a value of zero bytes, so the key has to be written and read back as
  // present; testing for emptiness instead of presence would lose it.
  r.peer_alt_irk = io::Bytes{};
  store.save("EEEE", r);
  auto entries = store.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].contents.has(rpair::PEER_ALT_IRK_KEY));
  EXPECT_EQ(store.find("EEEE")->peer_alt_irk, io::Bytes{});
}

TEST(RemotePairRecords, IdentifiersThatCouldLeaveTheFolderAreRefused) {
  auto store = store_in("rpair_records_names");
  // The 65 letters are all A, which AAAA shows to be an accepted character, so that name is
  // refused for its length alone.
  for (const std::string& bad :
       std::vector<std::string>{"", "../x", "a/b", "a\\b", "x.plist", std::string(65, 'A'), "ab cd"}) {
    EXPECT_FALSE(rpair::is_valid_remote_identifier(bad)) << bad;
    EXPECT_EQ(fakes::kind_of([&] { store.save(bad, sample(1)); }), "ValueError") << bad;
    // An unfit identifier throws, unlike a valid one without a file, for which find gives an empty
    // result.
    EXPECT_EQ(fakes::kind_of([&] { store.find(bad); }), "ValueError") << bad;
  }
  EXPECT_TRUE(rpair::is_valid_remote_identifier("00008110-000A1B2C3D4E801E"));
  EXPECT_TRUE(rpair::is_valid_remote_identifier("6F1C3E2A-1111-4222-8333-444455556666"));
}

TEST(RemotePairRecords, PymobiledeviceStyleRecordsReadAsRecords) {
  auto store = store_in("rpair_records_foreign");
  // A record as pymobiledevice3 writes it (binary plist, no phone key), and one missing its key pair.
  auto foreign = plist::Plist::dict();
  foreign.set("public_key", plist::Plist::data(io::Bytes(32, 0x11)));
  foreign.set("private_key", plist::Plist::data(io::Bytes(32, 0x22)));
  foreign.set("remote_unlock_host_key", "k");
  foreign.set("host_identifier", "HOST-1");
  foreign.set(rpair::PEER_ALT_IRK_KEY, plist::Plist::data(io::Bytes(16, 0x33)));
  auto bin = foreign.to_binary();
  write_file(store.path_of("FFFF"), std::string(bin.begin(), bin.end()));
  auto broken = plist::Plist::dict();
  // At 31 bytes the key is one short, and the private key is absent: the file parses as a property
  // list, yet find gives nothing for it.
  broken.set("public_key", plist::Plist::data(io::Bytes(31, 0x11)));
  write_file(store.path_of("GGGG"), broken.to_xml());

  auto r = store.find("FFFF");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->host_identifier, "HOST-1");
  EXPECT_EQ(r->host_private_key, io::Bytes(32, 0x22));
  // A missing phone key reads as empty bytes and does not make the record unusable.
  EXPECT_TRUE(r->peer_public_key.empty());
  EXPECT_EQ(r->peer_alt_irk, io::Bytes(16, 0x33));
  EXPECT_FALSE(store.find("GGGG"));
  // Both are still listed: the listing reports what is stored, usable or not.
  EXPECT_EQ(rpair::iter_remote_paired_identifiers(store), (std::vector<std::string>{"FFFF", "GGGG"}));
}

TEST(RemotePairRecords, AnUnlockKeyStoredAsDataReadsBackWholeAfterASave) {
  auto store = store_in("rpair_records_unlock_data");
  // The explicit length keeps the zero bytes at both ends, which a plain C string would cut, and
  // the 0xff byte makes the key invalid as UTF-8 text.
  const std::string key("\0\x01\xffk\0", 5);
  auto foreign = plist::Plist::dict();
  foreign.set("public_key", plist::Plist::data(io::Bytes(32, 0x11)));
  foreign.set("private_key", plist::Plist::data(io::Bytes(32, 0x22)));
  foreign.set("remote_unlock_host_key", plist::Plist::data(key));
  foreign.set("host_identifier", "HOST-1");
  write_file(store.path_of("FFFF"), foreign.to_xml());
  auto read = store.find("FFFF");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->remote_unlock_host_key, key);
  store.save("EEEE", *read);
  auto again = store.find("EEEE");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->remote_unlock_host_key, key);
  // Text keys stay text.
  store.save("DDDD", sample(3));
  // This parses the file itself, because find accepts both text and data and could not tell which
  // of them was written.
  auto text = plist::Plist::parse(zelvor::testing::read_file(store.path_of("DDDD")));
  EXPECT_EQ(text.get_string("remote_unlock_host_key"), "unlock-3");
}
