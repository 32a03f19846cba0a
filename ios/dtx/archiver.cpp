#include "ios/dtx/archiver.h"

#include <plist/plist.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/error.h"

namespace zelvor::ios {
namespace {

struct PlistFree {
  void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

std::string take_string(char* s) {
  std::string out = s ? s : "";
  std::free(s);
  return out;
}

class Encoder {
 public:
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
      std::uint64_t at = push(plist_new_dict());
      plist_t refs = plist_new_array();
      for (const auto& e : *a) plist_array_append_item(refs, plist_new_uid(add(e)));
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
      for (const auto& kv : *d) plist_array_append_item(vals, plist_new_uid(add(kv.second)));
      plist_t obj = plist_array_get_item(objects_, static_cast<std::uint32_t>(at));
      plist_dict_set_item(obj, "NS.keys", keys);
      plist_dict_set_item(obj, "NS.objects", vals);
      plist_dict_set_item(obj, "$class", plist_new_uid(class_ref("NSDictionary")));
      return at;
    }
    throw value_error("This value cannot be archived.");
  }

  std::vector<std::uint8_t> finish(std::uint64_t root) {
    PlistPtr top(plist_new_dict());
    plist_dict_set_item(top.get(), "$version", plist_new_uint(100000));
    plist_dict_set_item(top.get(), "$archiver", plist_new_string("NSKeyedArchiver"));
    plist_t t = plist_new_dict();
    plist_dict_set_item(t, "root", plist_new_uid(root));
    plist_dict_set_item(top.get(), "$top", t);
    plist_dict_set_item(top.get(), "$objects", objects_);
    char* bin = nullptr;
    std::uint32_t len = 0;
    plist_to_bin(top.get(), &bin, &len);
    if (!bin) throw runtime_error("The archive could not be written.");
    std::vector<std::uint8_t> out(bin, bin + len);
    std::free(bin);
    return out;
  }

 private:
  std::uint64_t push(plist_t node) {
    plist_array_append_item(objects_, node);
    return plist_array_get_size(objects_) - 1;
  }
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

class Decoder {
 public:
  explicit Decoder(plist_t objects) : objects_(objects) {}

  XpcValue at(std::uint64_t index, int depth) {
    if (depth > 64) throw value_error("The archive nests too deeply.");
    if (index >= plist_array_get_size(objects_)) throw value_error("The archive refers to a missing object.");
    plist_t node = plist_array_get_item(objects_, static_cast<std::uint32_t>(index));
    if (index == 0) return nullptr;
    return value(node, depth);
  }

 private:
  XpcValue value(plist_t node, int depth) {
    // Shared references could otherwise make a small archive expand without limit.
    if (++visited_ > 200000) throw value_error("The archive is too large.");
    switch (plist_get_node_type(node)) {
      case PLIST_STRING: {
        char* s = nullptr;
        plist_get_string_val(node, &s);
        return take_string(s);
      }
      case PLIST_BOOLEAN: {
        std::uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return b != 0;
      }
      case PLIST_UINT: {
        std::uint64_t u = 0;
        plist_get_uint_val(node, &u);
        return static_cast<std::int64_t>(u);
      }
      case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return d;
      }
      case PLIST_DATA: {
        char* p = nullptr;
        std::uint64_t n = 0;
        plist_get_data_val(node, &p, &n);
        XpcBytes b(p, p + n);
        std::free(p);
        return b;
      }
      case PLIST_UID: {
        std::uint64_t u = 0;
        plist_get_uid_val(node, &u);
        return at(u, depth + 1);
      }
      case PLIST_ARRAY: {
        XpcArray a;
        for (std::uint32_t i = 0; i < plist_array_get_size(node); ++i)
          a.push_back(value(plist_array_get_item(node, i), depth + 1));
        return a;
      }
      case PLIST_DICT:
        return object(node, depth);
      default:
        throw value_error("The archive holds a value of an unsupported type.");
    }
  }

  std::string class_name(plist_t obj, int depth) {
    plist_t cls = plist_dict_get_item(obj, "$class");
    if (!cls) return {};
    if (plist_get_node_type(cls) != PLIST_UID) throw value_error("The archive has a bad class reference.");
    std::uint64_t u = 0;
    plist_get_uid_val(cls, &u);
    if (depth > 64 || u >= plist_array_get_size(objects_)) throw value_error("The archive refers to a missing object.");
    plist_t c = plist_array_get_item(objects_, static_cast<std::uint32_t>(u));
    plist_t name = plist_get_node_type(c) == PLIST_DICT ? plist_dict_get_item(c, "$classname") : nullptr;
    if (!name || plist_get_node_type(name) != PLIST_STRING) throw value_error("The archive has a bad class.");
    char* s = nullptr;
    plist_get_string_val(name, &s);
    return take_string(s);
  }

  XpcArray refs(plist_t obj, const char* key, int depth) {
    plist_t arr = plist_dict_get_item(obj, key);
    XpcArray out;
    if (!arr) return out;
    if (plist_get_node_type(arr) != PLIST_ARRAY) throw value_error("The archive has a bad collection.");
    for (std::uint32_t i = 0; i < plist_array_get_size(arr); ++i)
      out.push_back(value(plist_array_get_item(arr, i), depth + 1));
    return out;
  }

  XpcValue member(plist_t obj, const char* key, int depth) {
    plist_t m = plist_dict_get_item(obj, key);
    return m ? value(m, depth + 1) : XpcValue();
  }

  XpcValue object(plist_t obj, int depth) {
    std::string cls = class_name(obj, depth);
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
        d.emplace_back(*k, std::move(vals[i]));
      }
      return d;
    }
    if (cls == "NSString" || cls == "NSMutableString") return member(obj, "NS.string", depth);
    if (cls == "NSData" || cls == "NSMutableData") return member(obj, "NS.data", depth);
    if (cls == "NSNull") return nullptr;
    if (cls == "NSError") {
      return XpcDict{{"$classname", "NSError"},
                     {"NSDomain", member(obj, "NSDomain", depth)},
                     {"NSCode", member(obj, "NSCode", depth)},
                     {"NSUserInfo", member(obj, "NSUserInfo", depth)}};
    }
    XpcDict d;
    if (!cls.empty()) d.emplace_back("$classname", cls);
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(obj, &it);
    for (;;) {
      char* key = nullptr;
      plist_t val = nullptr;
      plist_dict_next_item(obj, it, &key, &val);
      if (!val) {
        std::free(key);
        break;
      }
      std::string k = take_string(key);
      if (k != "$class") d.emplace_back(k, value(val, depth + 1));
    }
    std::free(it);
    return d;
  }

  plist_t objects_;
  std::size_t visited_ = 0;
};

}  // namespace

std::vector<std::uint8_t> ns_archive(const XpcValue& value) {
  Encoder e;
  std::uint64_t root = e.add(value);
  return e.finish(root);
}

XpcValue ns_unarchive(const std::uint8_t* data, std::size_t size) {
  if (size < 8 || size > (64u << 20)) throw value_error("The archive is not a property list.");
  plist_t raw = nullptr;
  plist_from_memory(reinterpret_cast<const char*>(data), static_cast<std::uint32_t>(size), &raw);
  if (!raw) throw value_error("The archive is not a property list.");
  PlistPtr top(raw);
  if (plist_get_node_type(raw) != PLIST_DICT) throw value_error("The archive is not a keyed archive.");
  plist_t objects = plist_dict_get_item(raw, "$objects");
  plist_t t = plist_dict_get_item(raw, "$top");
  plist_t root = t && plist_get_node_type(t) == PLIST_DICT ? plist_dict_get_item(t, "root") : nullptr;
  if (!objects || plist_get_node_type(objects) != PLIST_ARRAY || !root || plist_get_node_type(root) != PLIST_UID)
    throw value_error("The archive is not a keyed archive.");
  std::uint64_t r = 0;
  plist_get_uid_val(root, &r);
  return Decoder(objects).at(r, 0);
}

}  // namespace zelvor::ios
