/*
 * Checks that ns_archive and ns_unarchive convert between XpcValue trees and binary keyed
 * archives. Encoded output is compared with stored golden files by structure, decoded output by
 * value, and one round trip joins the two directions. Hostile archives are assembled node by node
 * with libplist: archive_of wraps an object table whose entry 1 is the root, and array_archive and
 * block_named build on it to make self-references and heavily shared data. Input that cannot be
 * decoded has to end in zelvor::Error.
 */
#include "ios/dtx/archiver.h"

#include <plist/plist.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "golden.h"
#include "platform/error.h"

using namespace zelvor::ios;

namespace {

// Structural equality of two property lists (dictionary order ignored).
bool same(plist_t a, plist_t b) {
  if (plist_get_node_type(a) != plist_get_node_type(b)) return false;
  switch (plist_get_node_type(a)) {
    case PLIST_DICT: {
      // With equal sizes, finding each key of a in b is enough; no second pass from b to a is
      // needed.
      if (plist_dict_get_size(a) != plist_dict_get_size(b)) return false;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(a, &it);
      bool ok = true;
      for (;;) {
        char* key = nullptr;
        plist_t val = nullptr;
        plist_dict_next_item(a, it, &key, &val);
        // libplist signals the end of the dictionary with a null value, so this test has to come
        // before the lookup.
        if (!val) {
          std::free(key);
          break;
        }
        plist_t other = plist_dict_get_item(b, key);
        std::free(key);
        // A mismatch is recorded instead of returned at once, so the loop runs to its end and the
        // iterator is still freed below.
        if (!other || !same(val, other)) ok = false;
      }
      std::free(it);
      return ok;
    }
    case PLIST_ARRAY: {
      if (plist_array_get_size(a) != plist_array_get_size(b)) return false;
      // Order counts here. In a keyed archive this covers the object table, so two archives that
      // number the same objects differently are not equal.
      for (std::uint32_t i = 0; i < plist_array_get_size(a); ++i)
        if (!same(plist_array_get_item(a, i), plist_array_get_item(b, i))) return false;
      return true;
    }
    default:
      return plist_compare_node_value(a, b) != 0;
  }
}

// Parses both buffers and compares the trees. A buffer that does not parse leaves its pointer
// null, which makes the result false, so two unreadable inputs do not count as equal.
bool same_plist(const std::vector<std::uint8_t>& x, const std::vector<std::uint8_t>& y) {
  plist_t a = nullptr, b = nullptr;
  plist_from_bin(reinterpret_cast<const char*>(x.data()), static_cast<std::uint32_t>(x.size()), &a);
  plist_from_bin(reinterpret_cast<const char*>(y.data()), static_cast<std::uint32_t>(y.size()), &b);
  bool ok = a && b && same(a, b);
  plist_free(a);
  plist_free(b);
  return ok;
}

XpcDict capabilities() {
  return {{"com.apple.private.DTXBlockCompression", std::int64_t{0}},
          {"com.apple.private.DTXConnection", std::int64_t{1}}};
}

}  // namespace

TEST(Archiver, EncodesLikeTheIndependentArchives) {
  struct Case {
    const char* file;
    XpcValue value;
  };
  std::vector<Case> cases = {
      {"ns_string.bin", "com.apple.instruments.server.services.LocationSimulation"},
      {"ns_double.bin", 48.8584},
      {"ns_selector.bin", "simulateLocationWithLatitude:longitude:"},
      {"ns_caps.bin", capabilities()},
  };
  for (const auto& c : cases) {
    // Each direction is checked against the golden file on its own, so a mistake shared by encoder
    // and decoder cannot cancel out as it could in a round trip.
    auto ours = ns_archive(c.value);
    EXPECT_TRUE(same_plist(ours, golden(c.file))) << c.file;
    EXPECT_EQ(ns_unarchive(golden(c.file)), c.value) << c.file;
  }
}

TEST(Archiver, DecodesMutableClassesNullsAndErrors) {
  EXPECT_EQ(ns_unarchive(golden("ns_array.bin")), XpcValue(XpcArray{"a", 2.5, nullptr}));
  XpcValue err = ns_unarchive(golden("ns_error.bin"));
  // An archived error decodes to a dictionary: its class name is kept under "$classname" beside
  // the archived fields.
  EXPECT_EQ(err.string_at("$classname"), "NSError");
  EXPECT_EQ(err.string_at("NSDomain"), "DTXMessage");
  EXPECT_EQ(*err.find("NSCode"), XpcValue(std::int64_t{3}));
}

TEST(Archiver, RoundTripsNestedValues) {
  // The mix makes neighbouring types distinguishable: a negative integer, a boolean, raw bytes, a
  // null and a fraction must each come back as the type they went in as.
  XpcValue v =
      XpcDict{{"list", XpcArray{"a", std::int64_t{-5}, true, XpcBytes{1, 2}}}, {"none", nullptr}, {"d", 1.5}};
  EXPECT_EQ(ns_unarchive(ns_archive(v)), v);
}

TEST(Archiver, RejectsWhatIsNotAKeyedArchive) {
  // The header is valid, but three bytes follow it where a binary property list needs a 32-byte
  // trailer.
  std::vector<std::uint8_t> junk = {'b', 'p', 'l', 'i', 's', 't', '0', '0', 1, 2, 3};
  EXPECT_THROW(ns_unarchive(junk), zelvor::Error);
  // A plain property list without $objects/$top.
  plist_t d = plist_new_dict();
  // The dictionary takes ownership of the new string, so freeing d later releases both.
  plist_dict_set_item(d, "a", plist_new_string("b"));
  char* bin = nullptr;
  std::uint32_t len = 0;
  plist_to_bin(d, &bin, &len);
  // The bytes are copied into the vector before the buffer that libplist allocated is freed.
  std::vector<std::uint8_t> plain(bin, bin + len);
  std::free(bin);
  plist_free(d);
  EXPECT_THROW(ns_unarchive(plain), zelvor::Error);
}

namespace {

// A keyed archive around `objects` (which starts with "$null"), its root being object 1.
std::vector<std::uint8_t> archive_of(plist_t objects) {
  // Takes ownership of `objects`: it becomes a child of top and is freed with it, so callers must
  // not use or free it afterwards.
  plist_t top = plist_new_dict();
  plist_dict_set_item(top, "$archiver", plist_new_string("NSKeyedArchiver"));
  plist_dict_set_item(top, "$version", plist_new_uint(100000));
  plist_t t = plist_new_dict();
  // A UID is an index into $objects. Index 0 holds "$null", which puts the root at 1.
  plist_dict_set_item(t, "root", plist_new_uid(1));
  plist_dict_set_item(top, "$top", t);
  plist_dict_set_item(top, "$objects", objects);
  char* bin = nullptr;
  std::uint32_t len = 0;
  plist_to_bin(top, &bin, &len);
  std::vector<std::uint8_t> bytes(bin, bin + len);
  std::free(bin);
  plist_free(top);
  return bytes;
}

plist_t class_named(const char* name) {
  plist_t cls = plist_new_dict();
  plist_dict_set_item(cls, "$classname", plist_new_string(name));
  return cls;
}

// Object 1 an NSArray naming `members`; then `extra` objects from number 2 on; then the NSArray class.
std::vector<std::uint8_t> array_archive(const std::vector<std::uint64_t>& members,
                                        std::vector<plist_t> extra = {}) {
  // Takes over the nodes in `extra` as well, since they are appended to the table that archive_of
  // frees.
  plist_t objs = plist_new_array();
  plist_array_append_item(objs, plist_new_string("$null"));
  plist_t arr = plist_new_dict();
  plist_t refs = plist_new_array();
  for (auto m : members) plist_array_append_item(refs, plist_new_uid(m));
  plist_dict_set_item(arr, "NS.objects", refs);
  // The class comes after the extras, so its index depends on how many there are: 2 with none, 3
  // with one.
  plist_dict_set_item(arr, "$class", plist_new_uid(2 + extra.size()));
  plist_array_append_item(objs, arr);
  for (plist_t e : extra) plist_array_append_item(objs, e);
  plist_array_append_item(objs, class_named("NSArray"));
  return archive_of(objs);
}

// An array that names one block of `block_size` bytes `times` times.
std::vector<std::uint8_t> block_named(int times, std::size_t block_size) {
  // The block is the single extra object and so gets number 2. The member list repeats that
  // number, which stores the data once however large `times` is.
  std::vector<char> block(block_size, 'x');
  return array_archive(std::vector<std::uint64_t>(static_cast<std::size_t>(times), 2),
                       {plist_new_data(block.data(), block.size())});
}

}  // namespace

TEST(Archiver, SelfReferenceDoesNotLoopForever) {
  // Object 1 is an array whose only member is itself.
  EXPECT_THROW(ns_unarchive(array_archive({1})), zelvor::Error);
}

TEST(Archiver, OneBlockNamedManyTimesCannotBlowUpTheDecoding) {
  // 1 MiB named 100 times: a small archive that would unfold into 100 MiB.
  auto bytes = block_named(100, 1 << 20);
  // Confirms the premise: the archive stays under 2 MiB, so the 100 MiB would arise only while
  // decoding.
  EXPECT_LT(bytes.size(), 2u << 20);
  // A plain EXPECT_THROW would not look at the kind, and the refusal must be a ValueError.
  try {
    ns_unarchive(bytes);
    FAIL() << "decoded";
  } catch (const zelvor::Error& e) {
    EXPECT_EQ(e.kind(), zelvor::Kind::ValueError);
  }
  // The same block named a few times is fine.
  XpcValue v = ns_unarchive(block_named(3, 1 << 20));
  // Sharing itself is allowed: three copies, 3 MiB unfolded, must decode. A decoder limit
  // therefore has to lie above that and below 100 MiB.
  ASSERT_TRUE(v.is<XpcArray>());
  EXPECT_EQ(v.get_if<XpcArray>()->size(), 3u);
}

TEST(Archiver, AnUnreadableMemberOfAnUnknownClassFailsCleanly) {
  // An object of a class we do not know, with a member of a type we cannot read (a date). Under
  // LeakSanitizer this also checks that the failure leaves nothing behind.
  plist_t objs = plist_new_array();
  plist_array_append_item(objs, plist_new_string("$null"));
  plist_t obj = plist_new_dict();
  // The table is "$null" at 0, this object at 1 and its class at 2, so the reference resolves and
  // the failure does not come from a dangling index.
  plist_dict_set_item(obj, "$class", plist_new_uid(2));
  plist_dict_set_item(obj, "when", plist_new_date(1000, 0));
  plist_array_append_item(objs, obj);
  plist_array_append_item(objs, class_named("ZZSomething"));
  EXPECT_THROW(ns_unarchive(archive_of(objs)), zelvor::Error);
}
