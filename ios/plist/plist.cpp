/*
 * Wraps libplist trees in C++ values and moves them over a stream with a length in front. A Plist
 * owns the root of a tree and frees it, while Views are bare pointers into that tree and must not
 * outlive it or the node they point at. Incoming bytes go from receive to Plist::parse, which runs
 * the guard checks before libplist sees them, and the result is then read through Views. Outgoing
 * trees are built with the factories, set and append, then serialized and written by send or
 * send_binary. Tracing walks the same Views and masks secrets by key name.
 */
#include "ios/plist/plist.h"

#include <openssl/evp.h>
#include <plist/plist.h>

#include <cstdlib>
#include <cstring>

#include "ios/io/bytes.h"
#include "ios/io/trace.h"
#include "ios/plist/guard.h"

namespace zelvor::ios::plist {

namespace {
// Nodes are kept as void* in plist.h so that its users need not include libplist's own header; the
// cast back happens here.
plist_t P(void* n) { return static_cast<plist_t>(n); }

// EVP_EncodeBlock writes 4 characters per started group of 3 bytes and then a zero, which its
// return value leaves out. Hence the extra byte and the resize: 5 bytes give (5 + 2) / 3 = 2
// groups, a buffer of 9 and a result of 8 characters.
std::string base64(const Bytes& b) {
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), static_cast<int>(b.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}
}  // namespace

// Copies the whole tree, so the two objects never share a node and each destructor frees its own.
Plist::Plist(const Plist& other) : node_(other.node_ ? plist_copy(P(other.node_)) : nullptr) {}
Plist& Plist::operator=(const Plist& other) {
  // The temporary picks the move assignment below, so this does not call itself, and the old tree
  // is freed there once the copy exists.
  if (this != &other) *this = Plist(other);
  return *this;
}
Plist& Plist::operator=(Plist&& other) noexcept {
  // Without this test a self-move would free the tree and then keep the pointer to it.
  if (this != &other) {
    if (node_) plist_free(P(node_));
    node_ = std::exchange(other.node_, nullptr);
  }
  return *this;
}
Plist::~Plist() {
  if (node_) plist_free(P(node_));
}

Plist Plist::dict() { return Plist(plist_new_dict()); }
Plist Plist::array() { return Plist(plist_new_array()); }
// Passed as a C string, so the text ends at its first zero byte; data() takes a length and keeps
// such bytes.
Plist Plist::string(const std::string& s) { return Plist(plist_new_string(s.c_str())); }
Plist Plist::integer(std::uint64_t v) { return Plist(plist_new_uint(v)); }
Plist Plist::boolean(bool v) { return Plist(plist_new_bool(v ? 1 : 0)); }
Plist Plist::real(double v) { return Plist(plist_new_real(v)); }
Plist Plist::data(const Bytes& b) {
  return Plist(plist_new_data(reinterpret_cast<const char*>(b.data()), b.size()));
}
Plist Plist::data(const std::string& b) { return Plist(plist_new_data(b.data(), b.size())); }
Plist Plist::uid(std::uint64_t v) { return Plist(plist_new_uid(v)); }

// Takes the value as its own object: passing a named Plist copies its tree, passing a temporary or
// std::move hands it over without a copy. When a check throws, the parameter still owns the node
// and frees it.
Plist& Plist::set(const std::string& key, Plist value) {
  if (!node_ || plist_get_node_type(P(node_)) != PLIST_DICT) throw type_error("Not a dictionary.");
  if (!value) throw value_error("Empty value for " + key);
  // release() is what passes ownership to the dictionary. With node() instead, the value's
  // destructor would free a node the tree still refers to. An existing entry under the key is
  // replaced, so Views of the old value become invalid.
  plist_dict_set_item(P(node_), key.c_str(), P(value.release()));
  return *this;
}

Plist& Plist::append(Plist value) {
  if (!node_ || plist_get_node_type(P(node_)) != PLIST_ARRAY) throw type_error("Not an array.");
  if (!value) throw value_error("Empty array item.");
  plist_array_append_item(P(node_), P(value.release()));
  return *this;
}

void Plist::remove(const std::string& key) {
  // A missing key, an empty Plist or another node type is quietly ignored here, where set throws.
  if (node_ && plist_get_node_type(P(node_)) == PLIST_DICT && plist_dict_get_item(P(node_), key.c_str()))
    plist_dict_remove_item(P(node_), key.c_str());
}

View Plist::view() const { return View(node_); }

std::string Plist::to_xml() const {
  if (!node_) throw value_error("Empty property list.");
  char* out = nullptr;
  uint32_t len = 0;
  plist_to_xml(P(node_), &out, &len);
  if (!out) throw value_error("Cannot write the property list.");
  // Copied by length, then released with libplist's own function, because libplist allocated the
  // buffer.
  std::string s(out, len);
  plist_to_xml_free(out);
  return s;
}

Bytes Plist::to_binary() const {
  if (!node_) throw value_error("Empty property list.");
  char* out = nullptr;
  uint32_t len = 0;
  plist_to_bin(P(node_), &out, &len);
  if (!out) throw value_error("Cannot write the property list.");
  Bytes b(reinterpret_cast<std::uint8_t*>(out), reinterpret_cast<std::uint8_t*>(out) + len);
  plist_to_bin_free(out);
  return b;
}

Plist Plist::parse(const std::uint8_t* data, std::size_t n) {
  // The lower bound lets the memcmp below read 8 bytes; the upper one keeps the casts to uint32_t
  // from cutting the length short.
  if (n < 8 || n > 0xffffffffu) throw value_error("Not a property list.");
  plist_t out = nullptr;
  const char* c = reinterpret_cast<const char*>(data);
  if (std::memcmp(data, "bplist00", 8) == 0) {
    check_binary_plist(data, n);
    plist_from_bin(c, static_cast<uint32_t>(n), &out);
  } else {
    while (n > 0 && data[n - 1] == 0) --n;  // a terminating zero some senders add
    // n may have dropped to 0 by now: eight zero bytes pass the size test and are all trimmed.
    // Then nothing is parsed, out stays null and the check below throws.
    check_xml_plist(data, n);
    if (n > 0) plist_from_xml(c, static_cast<uint32_t>(n), &out);
  }
  if (!out) throw value_error("Not a property list.");
  return Plist(out);
}

// These passthroughs give nullopt both for a missing key and for a value of another type, since
// get returns an empty View and the getters test the type first.
std::optional<std::string> Plist::get_string(const std::string& key) const {
  return view().get(key).as_string();
}
std::optional<std::uint64_t> Plist::get_integer(const std::string& key) const {
  return view().get(key).as_integer();
}
std::optional<bool> Plist::get_bool(const std::string& key) const { return view().get(key).as_bool(); }
std::optional<Bytes> Plist::get_data(const std::string& key) const { return view().get(key).as_data(); }
bool Plist::has(const std::string& key) const { return static_cast<bool>(view().get(key)); }

Type View::type() const {
  if (!node_) return Type::None;
  switch (plist_get_node_type(P(node_))) {
    case PLIST_BOOLEAN:
      return Type::Boolean;
    case PLIST_UINT:
      return Type::Integer;
    case PLIST_REAL:
      return Type::Real;
    case PLIST_STRING:
      return Type::String;
    case PLIST_DATA:
      return Type::Data;
    case PLIST_DATE:
      return Type::Date;
    case PLIST_ARRAY:
      return Type::Array;
    case PLIST_DICT:
      return Type::Dict;
    case PLIST_UID:
      return Type::Uid;
    case PLIST_KEY:
      return Type::Key;
    default:
      return Type::None;
  }
}

// Returning an empty View instead of throwing lets lookups be chained: in get("a").get("b") a
// missing "a" simply ends in an empty View.
View View::get(const std::string& key) const {
  if (type() != Type::Dict) return View();
  return View(plist_dict_get_item(P(node_), key.c_str()));
}

View View::at(std::size_t index) const {
  if (type() != Type::Array || index >= size()) return View();
  return View(plist_array_get_item(P(node_), static_cast<uint32_t>(index)));
}

std::size_t View::size() const {
  if (type() == Type::Array) return plist_array_get_size(P(node_));
  if (type() == Type::Dict) return plist_dict_get_size(P(node_));
  return 0;
}

std::vector<View> View::elements() const {
  std::vector<View> out;
  if (type() != Type::Array) return out;
  out.reserve(size());
  plist_array_iter it = nullptr;
  plist_array_new_iter(P(node_), &it);
  for (;;) {
    plist_t item = nullptr;
    plist_array_next_item(P(node_), it, &item);
    // The iterator reports the end by leaving item null, which is why item is reset on each turn.
    if (!item) break;
    out.emplace_back(item);
  }
  // libplist hands the iterator to the caller as a plain malloc block; the items stay owned by the
  // tree.
  std::free(it);
  return out;
}

std::vector<std::pair<std::string, View>> View::items() const {
  // libplist 2.2 has no length-aware getter for keys: its key reader aborts on a zero byte. Keys with one
  // never get here: Plist::parse refuses them, and ours are built from C strings.
  std::vector<std::pair<std::string, View>> out;
  if (type() != Type::Dict) return out;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(P(node_), &it);
  for (;;) {
    char* key = nullptr;
    plist_t val = nullptr;
    plist_dict_next_item(P(node_), it, &key, &val);
    if (!val) {
      std::free(key);
      break;
    }
    // The key is libplist's copy, freed below once it is in the string, while the value is
    // borrowed from the tree.
    out.emplace_back(key ? key : "", View(val));
    std::free(key);
  }
  std::free(it);
  return out;
}

std::optional<std::string> View::as_string() const {
  if (type() != Type::String) return std::nullopt;
  // With its length: the copying getter aborts the process on a zero byte inside the text.
  uint64_t length = 0;
  // This pointer leads into the node itself and must not be freed, unlike the buffer as_data gets.
  const char* s = plist_get_string_ptr(P(node_), &length);
  if (!s) return std::string();
  if (std::memchr(s, 0, length)) throw value_error("The phone sent a text with a zero byte in it.");
  return std::string(s, length);
}

// The result is unsigned: set(key, -1) stores 2^64 - 1, and that is the number read back here.
std::optional<std::uint64_t> View::as_integer() const {
  if (type() != Type::Integer) return std::nullopt;
  uint64_t v = 0;
  plist_get_uint_val(P(node_), &v);
  return v;
}

std::optional<bool> View::as_bool() const {
  if (type() != Type::Boolean) return std::nullopt;
  uint8_t v = 0;
  plist_get_bool_val(P(node_), &v);
  return v != 0;
}

std::optional<double> View::as_real() const {
  if (type() != Type::Real) return std::nullopt;
  double v = 0;
  plist_get_real_val(P(node_), &v);
  return v;
}

std::optional<Bytes> View::as_data() const {
  if (type() != Type::Data) return std::nullopt;
  char* d = nullptr;
  uint64_t len = 0;
  plist_get_data_val(P(node_), &d, &len);
  // A null buffer makes both ends of the range null, which gives empty Bytes rather than nullopt.
  Bytes out(reinterpret_cast<std::uint8_t*>(d), reinterpret_cast<std::uint8_t*>(d) + (d ? len : 0));
  std::free(d);
  return out;
}

std::optional<std::uint64_t> View::as_uid() const {
  if (type() != Type::Uid) return std::nullopt;
  uint64_t v = 0;
  plist_get_uid_val(P(node_), &v);
  return v;
}

Plist View::copy() const { return node_ ? Plist(plist_copy(P(node_))) : Plist(); }

// Each case dereferences its getter without a test because the switch has already matched the type
// that getter requires. Arrays and dictionaries recurse; for parsed trees the guard's MAX_DEPTH
// bounds that.
nlohmann::ordered_json View::to_json() const {
  switch (type()) {
    case Type::Boolean:
      return *as_bool();
    case Type::Integer:
      return *as_integer();
    case Type::Real:
      return *as_real();
    case Type::String:
      return *as_string();
    case Type::Data:
      return base64(*as_data());
    case Type::Date: {
      int32_t sec = 0, usec = 0;
      plist_get_date_val(P(node_), &sec, &usec);
      // Seconds as libplist counts them, from the start of 2001, with the fraction added: 2 s and
      // 500000 µs become 2.5.
      return sec + usec / 1e6;
    }
    case Type::Uid:
      return nlohmann::ordered_json{{"CF$UID", *as_uid()}};
    case Type::Array: {
      auto a = nlohmann::ordered_json::array();
      for (const View& e : elements()) a.push_back(e.to_json());
      return a;
    }
    case Type::Dict: {
      auto o = nlohmann::ordered_json::object();
      for (auto& [k, v] : items()) o[k] = v.to_json();
      return o;
    }
    default:
      return nullptr;
  }
}

// The length counts the XML alone, not its own 4 bytes: 300 bytes of XML give 00 00 01 2C and a
// frame of 304 bytes.
Bytes frame(const Plist& p) {
  std::string xml = p.to_xml();
  Bytes out;
  out.reserve(4 + xml.size());
  io::put_be(out, xml.size(), 4);
  out.insert(out.end(), xml.begin(), xml.end());
  return out;
}

namespace {

// The size of a value that is masked: its bytes or characters, or its items.
std::size_t value_size(const View& v) {
  // The getters return nullopt for other types, so each test falls through to the next; a number
  // or boolean ends at View::size and counts as 0.
  if (auto d = v.as_data()) return d->size();
  if (auto t = v.as_string()) return t->size();
  return v.size();
}

}  // namespace

std::string trace_text(const View& v) {
  if (!v) return "none";
  switch (v.type()) {
    case Type::Dict: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, item] : v.items()) {
        if (!first) out += ", ";
        first = false;
        // The name is tested before descending, so a whole dictionary or array under a secret name
        // is masked, with only its item count passed on.
        out += k + ": " + (io::is_secret_name(k) ? io::masked(value_size(item)) : trace_text(item));
      }
      return out + "}";
    }
    case Type::Array: {
      std::string out = "[";
      bool first = true;
      for (const View& e : v.elements()) {
        if (!first) out += ", ";
        first = false;
        out += trace_text(e);
      }
      return out + "]";
    }
    case Type::Data: {
      Bytes d = v.as_data().value_or(Bytes{});
      return io::data_text(d.data(), d.size());
    }
    case Type::String: {
      // Long text may be a key in PEM form under a name nobody listed.
      std::string t = v.as_string().value_or("");
      // A text of 200 bytes is still printed; from 201 on only its size is.
      if (t.size() > 200) return "<text, " + std::to_string(t.size()) + " characters>";
      // dump quotes the text and escapes line breaks, keeping the trace on one line. The replace
      // handler matters because dump otherwise throws on invalid UTF-8, and tracing would then
      // make a send or receive fail.
      return nlohmann::ordered_json(t).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
    default:
      return v.to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
}

void send(io::Stream& s, const Plist& p, io::Deadline deadline) {
  // Tested first so that the tree is not walked and formatted when tracing is off.
  if (io::tracing()) io::trace("plist", "->", trace_text(p.view()));
  s.write_all(frame(p), deadline);
}

// Same framing as send, built here because frame() always writes XML.
void send_binary(io::Stream& s, const Plist& p, io::Deadline deadline) {
  if (io::tracing()) io::trace("plist", "->", trace_text(p.view()));
  Bytes body = p.to_binary();
  Bytes out;
  io::put_be(out, body.size(), 4);
  out.insert(out.end(), body.begin(), body.end());
  s.write_all(out, deadline);
}

Plist receive(io::Stream& s, io::Deadline deadline, std::size_t max_size) {
  std::uint8_t h[4];
  s.read_exact(h, 4, deadline);
  std::size_t n = io::get_be(h, 4);
  // Checked before the body is read, since the 4-byte length can claim almost 4 GiB. A length
  // below 8 passes here but is refused by Plist::parse.
  if (n > max_size)
    throw value_error("The phone sent a message of " + std::to_string(n) + " bytes, over the limit.");
  Bytes body = s.read_exact(n, deadline);
  Plist p = Plist::parse(body);
  if (io::tracing()) io::trace("plist", "<-", trace_text(p.view()));
  return p;
}

}  // namespace zelvor::ios::plist
