/*
 * Converts between XpcValue trees and binary keyed archives, in which objects sit in one flat
 * $objects array and name each other by index. Writing walks the value depth first, appends a node
 * for each part, then wraps the array together with the index of the root. Reading parses the
 * property list, starts at the root index and follows references recursively, turning Foundation
 * containers back into arrays and dictionaries. A depth limit and a shared budget go through the
 * whole read, because references can repeat or form a loop.
 */
#include "ios/dtx/archiver.h"

#include <plist/plist.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "ios/plist/plist.h"
#include "platform/error.h"

namespace zelvor::ios {
namespace {

// Frees a node with everything attached to it, so only the root of a tree may be held this way.
struct PlistFree {
  void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// Collects the objects of one archive. Call add for the value, then finish once with the index it
// returned; after that the encoder is used up, because its object list belongs to a tree that
// finish frees.
class Encoder {
 public:
  // Slot 0 must be taken by $null before anything else is pushed: add returns 0 for null, and the
  // decoder reads index 0 as null.
  Encoder() : objects_(plist_new_array()) { plist_array_append_item(objects_, plist_new_string("$null")); }

  // Index in $objects of the value; 0 is $null.
  std::uint64_t add(const XpcValue& v) {
    if (v.is<std::nullptr_t>()) return 0;
    if (auto s = v.get_if<std::string>()) return push(plist_new_string(s->c_str()));
    if (auto b = v.get_if<bool>()) return push(plist_new_bool(*b));
    if (auto i = v.get_if<std::int64_t>()) return push(plist_new_uint(static_cast<std::uint64_t>(*i)));
    if (auto u = v.get_if<std::uint64_t>()) return push(plist_new_uint(*u));
    if (auto d = v.get_if<double>()) return push(plist_new_real(*d));
    if (auto b = v.get_if<XpcBytes>())
      return push(plist_new_data(reinterpret_cast<const char*>(b->data()), b->size()));
    if (auto a = v.get_if<XpcArray>()) {
      // The container is pushed before its elements and so gets the lower index. Archiving ["a"]
      // gives $null 0, the array 1, the text 2 and the class record 3.
      std::uint64_t at = push(plist_new_dict());
      plist_t refs = plist_new_array();
      for (const auto& e : *a) plist_array_append_item(refs, plist_new_uid(add(e)));
      // push returned only an index, so the dictionary is looked up again to be filled. Attaching
      // refs to it hands over ownership.
      plist_t obj = plist_array_get_item(objects_, static_cast<std::uint32_t>(at));
      plist_dict_set_item(obj, "NS.objects", refs);
      plist_dict_set_item(obj, "$class", plist_new_uid(class_ref("NSArray")));
      return at;
    }
    if (auto d = v.get_if<XpcDict>()) {
      std::uint64_t at = push(plist_new_dict());
      plist_t keys = plist_new_array();
      plist_t vals = plist_new_array();
      // Keys first, then values, then the class: the order Foundation writes.
      for (const auto& kv : *d) plist_array_append_item(keys, plist_new_uid(add(XpcValue(kv.first))));
      // Keys and values pair up by position, so both loops must walk the same order. For {"a":
      // true} the dictionary is object 1, the key 2, the value 3 and the class 4.
      for (const auto& kv : *d) plist_array_append_item(vals, plist_new_uid(add(kv.second)));
      plist_t obj = plist_array_get_item(objects_, static_cast<std::uint32_t>(at));
      plist_dict_set_item(obj, "NS.keys", keys);
      plist_dict_set_item(obj, "NS.objects", vals);
      plist_dict_set_item(obj, "$class", plist_new_uid(class_ref("NSDictionary")));
      return at;
    }
    throw value_error("This value cannot be archived.");
  }

  // root is the index that add gave for the outermost value; it is 0 when that value was null.
  std::vector<std::uint8_t> finish(std::uint64_t root) {
    PlistPtr top(plist_new_dict());
    plist_dict_set_item(top.get(), "$version", plist_new_uint(100000));
    plist_dict_set_item(top.get(), "$archiver", plist_new_string("NSKeyedArchiver"));
    plist_t t = plist_new_dict();
    plist_dict_set_item(t, "root", plist_new_uid(root));
    plist_dict_set_item(top.get(), "$top", t);
    // The top dictionary owns the object list from here on and frees it on return, on the error
    // path too.
    plist_dict_set_item(top.get(), "$objects", objects_);
    char* bin = nullptr;
    std::uint32_t len = 0;
    plist_to_bin(top.get(), &bin, &len);
    // Success is judged by the buffer itself: bin starts as null and is set when the library hands
    // one over.
    if (!bin) throw runtime_error("The archive could not be written.");
    std::vector<std::uint8_t> out(bin, bin + len);
    std::free(bin);
    return out;
  }

 private:
  // The array takes over the node. The new node is the last element, so its index is the size
  // minus one.
  std::uint64_t push(plist_t node) {
    plist_array_append_item(objects_, node);
    return plist_array_get_size(objects_) - 1;
  }
  // Writes a class record with the name and its parent NSObject. Records are not shared: two
  // nested arrays write two NSArray records.
  std::uint64_t class_ref(const std::string& name) {
    plist_t c = plist_new_dict();
    plist_dict_set_item(c, "$classname", plist_new_string(name.c_str()));
    plist_t classes = plist_new_array();
    plist_array_append_item(classes, plist_new_string(name.c_str()));
    plist_array_append_item(classes, plist_new_string("NSObject"));
    plist_dict_set_item(c, "$classes", classes);
    return push(c);
  }
  plist_t objects_;  // owned by the top dictionary once finished
};

// Decoding from the phone. Members name other objects by number, so a small archive can name one big
// object many times: the budget counts what the decoded value takes, not what the archive takes.
constexpr std::size_t DECODE_BUDGET = 64u << 20;
// Charging empty values too caps their number: 64 MiB at 64 bytes each allows at most 1,048,576.
constexpr std::size_t VALUE_COST = 64;  // one decoded value, before its text or data
// Stops an object that contains itself. An array element goes two levels down, one for the member
// and one for the reference it holds: the root array is at depth 0, an array inside it at 2, and
// one that would be at 66 is refused.
constexpr int MAX_REFERENCE_DEPTH = 64;

// Rebuilds values by having at and value call each other. left_ is shared by the whole recursion
// and is not refilled, so one instance serves one archive.
class Decoder {
 public:
  explicit Decoder(plist::View objects) : objects_(objects.elements()) {}

  XpcValue at(std::uint64_t index, int depth) {
    if (depth > MAX_REFERENCE_DEPTH) throw value_error("The archive nests too deeply.");
    // Tested before the null case, so an empty object list is an error even for index 0.
    if (index >= objects_.size()) throw value_error("The archive refers to a missing object.");
    if (index == 0) return nullptr;
    return value(objects_[index], depth);
  }

 private:
  // Compares before subtracting, so left_ cannot wrap below zero. Each visit is charged again: a 1
  // MiB text named 64 times uses up the 64 MiB with its characters alone, and the added value
  // costs push it over.
  void spend(std::size_t bytes) {
    if (bytes > left_) throw value_error("The archive unfolds into too much data.");
    left_ -= bytes;
  }

  XpcValue value(plist::View node, int depth) {
    spend(VALUE_COST);
    switch (node.type()) {
      case plist::Type::String: {
        std::string s = *node.as_string();
        spend(s.size());
        return s;
      }
      case plist::Type::Boolean:
        return *node.as_bool();
      case plist::Type::Integer:
        return static_cast<std::int64_t>(*node.as_integer());
      case plist::Type::Real:
        return *node.as_real();
      case plist::Type::Data: {
        plist::Bytes b = *node.as_data();
        spend(b.size());
        return XpcBytes(std::move(b));
      }
      case plist::Type::Uid:
        // A reference is charged once for itself and, unless it is index 0, again for the object
        // it names.
        return at(*node.as_uid(), depth + 1);
      case plist::Type::Array: {
        XpcArray a;
        for (const plist::View& e : node.elements()) a.push_back(value(e, depth + 1));
        return a;
      }
      case plist::Type::Dict:
        return object(node, depth);
      default:
        throw value_error("The archive holds a value of an unsupported type.");
    }
  }

  // Class names are read once each: many objects may name one class.
  const std::string& class_name(plist::View obj) {
    // Gives a dictionary without $class a lasting empty string to return by reference; object then
    // treats it as having no class.
    static const std::string none;
    plist::View cls = obj.get("$class");
    if (!cls) return none;
    auto u = cls.as_uid();
    if (!u) throw value_error("The archive has a bad class reference.");
    if (auto it = classes_.find(*u); it != classes_.end()) return it->second;
    if (*u >= objects_.size()) throw value_error("The archive refers to a missing object.");
    auto name = objects_[*u].get("$classname").as_string();
    if (!name) throw value_error("The archive has a bad class.");
    spend(name->size() + VALUE_COST);
    // A map keeps its entries in place, so the returned reference stays good while further classes
    // are added.
    return classes_.emplace(*u, std::move(*name)).first->second;
  }

  // Decodes a list member. A missing list counts as empty, while a member of another type is an
  // error.
  XpcArray refs(plist::View obj, const char* key, int depth) {
    plist::View arr = obj.get(key);
    XpcArray out;
    if (!arr) return out;
    if (arr.type() != plist::Type::Array) throw value_error("The archive has a bad collection.");
    for (const plist::View& e : arr.elements()) out.push_back(value(e, depth + 1));
    return out;
  }

  XpcValue member(plist::View obj, const char* key, int depth) {
    plist::View m = obj.get(key);
    return m ? value(m, depth + 1) : XpcValue();
  }

  // Picks the result's shape by class name. Sets come back as arrays, and mutable classes look the
  // same as their fixed counterparts.
  XpcValue object(plist::View obj, int depth) {
    const std::string cls = class_name(obj);
    if (cls == "NSArray" || cls == "NSMutableArray" || cls == "NSSet" || cls == "NSMutableSet")
      return refs(obj, "NS.objects", depth);
    if (cls == "NSDictionary" || cls == "NSMutableDictionary") {
      XpcArray keys = refs(obj, "NS.keys", depth);
      XpcArray vals = refs(obj, "NS.objects", depth);
      if (keys.size() != vals.size()) throw value_error("The archive has a dictionary with uneven keys.");
      XpcDict d;
      for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::string* k = keys[i].get_if<std::string>();
        if (!k) throw value_error("The archive has a dictionary key that is not text.");
        // Pairs are added in archive order; a repeated key is not looked for here.
        d.emplace_back(*k, std::move(vals[i]));
      }
      return d;
    }
    // The wrapper object is dropped and its one member becomes the value, or null when that member
    // is absent.
    if (cls == "NSString" || cls == "NSMutableString") return member(obj, "NS.string", depth);
    if (cls == "NSData" || cls == "NSMutableData") return member(obj, "NS.data", depth);
    if (cls == "NSNull") return nullptr;
    if (cls == "NSError") {
      return XpcDict{{"$classname", "NSError"},
                     {"NSDomain", member(obj, "NSDomain", depth)},
                     {"NSCode", member(obj, "NSCode", depth)},
                     {"NSUserInfo", member(obj, "NSUserInfo", depth)}};
    }
    // Other classes, and dictionaries without a class, keep their members under their own names;
    // the class reference gives way to the class name.
    XpcDict d;
    if (!cls.empty()) {
      spend(cls.size());
      d.emplace_back("$classname", cls);
    }
    for (const auto& [k, v] : obj.items()) {
      if (k == "$class") continue;
      spend(k.size());
      d.emplace_back(k, value(v, depth + 1));
    }
    return d;
  }

  std::vector<plist::View> objects_;
  std::size_t left_ = DECODE_BUDGET;
  std::map<std::uint64_t, std::string> classes_;
};

}  // namespace

std::vector<std::uint8_t> ns_archive(const XpcValue& value) {
  Encoder e;
  std::uint64_t root = e.add(value);
  return e.finish(root);
}

XpcValue ns_unarchive(const std::uint8_t* data, std::size_t size) {
  // Checked before parsing, so an oversized archive costs no work. Exactly 64 MiB is still
  // accepted.
  if (size < 8 || size > (64u << 20)) throw value_error("The archive is not a property list.");
  plist::Plist top;
  try {
    top = plist::Plist::parse(data, size);
  } catch (const Error& e) {
    // Parser errors are raised again as the same kind of error as the other refusals here.
    throw value_error(std::string("The archive is not a property list: ") + e.what());
  }
  plist::View objects = top.view().get("$objects");
  auto root = top.view().get("$top").get("root").as_uid();
  if (top.view().type() != plist::Type::Dict || objects.type() != plist::Type::Array || !root)
    throw value_error("The archive is not a keyed archive.");
  return Decoder(objects).at(*root, 0);
}

}  // namespace zelvor::ios
