#include "ios/plist/guard.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "ios/io/bytes.h"
#include "platform/error.h"

namespace zelvor::ios::plist {

namespace {

[[noreturn]] void refuse(const std::string& why) {
  throw value_error("The property list is unusable: " + why + ".");
}

// An n-byte big-endian number as libplist reads it: wider than 8 bytes, only the last 8 count.
std::uint64_t big_endian(const std::uint8_t* p, std::size_t n) {
  if (n > 8) {
    p += n - 8;
    n = 8;
  }
  return io::get_be(p, static_cast<int>(n));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

// Walks the object graph from the root the way libplist's reader does (every reference read again), but
// without recursion and with every object's totals remembered, so it costs one visit per object.
class BinaryWalk {
 public:
  BinaryWalk(const std::uint8_t* d, std::size_t n) : d_(d) {
    if (n < 8 + 32) refuse("it is too short");
    const std::uint8_t* t = d + n - 32;
    offset_size_ = t[6];
    ref_size_ = t[7];
    objects_ = big_endian(t + 8, 8);
    std::uint64_t root = big_endian(t + 16, 8);
    table_ = big_endian(t + 24, 8);
    // Writers use 1 to 8 bytes (libplist's writer also 3).
    if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8)
      refuse("its number widths are wrong");
    if (objects_ == 0 || root >= objects_) refuse("its root is missing");
    if (table_ < 8 || table_ >= n - 32) refuse("its offset table is out of place");
    if (objects_ > (n - 32 - table_) / offset_size_) refuse("its offset table is out of place");
    byte_limit_ = 2 * static_cast<std::uint64_t>(n) + MAX_UNFOLDED_SLACK;
    // Writers share texts, numbers and data, never arrays or dictionaries (Apple's writer does not unique
    // them), so a real plist unfolds into at most one value per reference, plus the root.
    node_limit_ = std::min<std::uint64_t>(MAX_NODES, n + 1);
    walk(root);
  }

 private:
  struct Totals {
    bool done = false;
    std::uint64_t nodes = 1, bytes = 0;
    std::size_t depth = 1;
  };
  struct Frame {
    std::uint64_t index;
    std::uint64_t refs_at = 0, refs = 0, keys = 0;  // references to children; a dictionary's keys come first
    std::uint64_t next = 0;
    Totals totals;
  };

  std::uint64_t offset_of(std::uint64_t index) const {
    std::uint64_t off = big_endian(d_ + table_ + index * offset_size_, offset_size_);
    if (off >= table_) refuse("an object lies outside its data");
    return off;
  }

  // Reads the object's marker: its own text and data bytes, and the objects it refers to.
  Frame open(std::uint64_t index) const {
    Frame f{index};
    std::uint64_t p = offset_of(index);
    const std::uint8_t marker = d_[p++];
    const unsigned type = marker & 0xF0;
    std::uint64_t size = marker & 0x0F;
    auto fits = [&](std::uint64_t at, std::uint64_t len) { return at <= table_ && len <= table_ - at; };
    if (size == 0x0F &&
        (type == 0x40 || type == 0x50 || type == 0x60 || type == 0xA0 || type == 0xC0 || type == 0xD0)) {
      const std::uint8_t int_marker = d_[p++];
      if ((int_marker & 0xF0) != 0x10) refuse("a length is not a number");
      std::uint64_t width = std::uint64_t{1} << (int_marker & 0x0F);
      if (!fits(p, width)) refuse("a length lies outside the data");
      size = big_endian(d_ + p, width);
      p += width;
    }
    switch (type) {
      case 0x00:  // false, true; libplist reads nothing else of this kind
        if (size != 8 && size != 9) refuse("it holds an unknown value");
        break;
      case 0x10:  // integer of 1, 2, 4, 8 or 16 bytes
        if (size > 4 || !fits(p, std::uint64_t{1} << size)) refuse("an integer is damaged");
        break;
      case 0x20:  // real of 4 or 8 bytes
        if ((size != 2 && size != 3) || !fits(p, std::uint64_t{1} << size)) refuse("a number is damaged");
        break;
      case 0x30:  // date
        if (size != 3 || !fits(p, 8)) refuse("a date is damaged");
        break;
      case 0x40:  // data
        if (!fits(p, size)) refuse("data lies outside the plist");
        f.totals.bytes = size;
        break;
      case 0x50:  // ASCII text
        if (!fits(p, size)) refuse("a text lies outside the plist");
        if (std::find(d_ + p, d_ + p + size, 0) != d_ + p + size) refuse("a text holds a zero byte");
        f.totals.bytes = size;
        break;
      case 0x60: {  // UTF-16 text
        if (size == 0 || size > table_ / 2 || !fits(p, 2 * size)) refuse("a text lies outside the plist");
        for (std::uint64_t i = 0; i < size; ++i)
          if (d_[p + 2 * i] == 0 && d_[p + 2 * i + 1] == 0) refuse("a text holds a zero character");
        f.totals.bytes = 3 * size;  // the most its UTF-8 form takes
        break;
      }
      case 0x80:  // UID
        if (!fits(p, size + 1)) refuse("a reference number is damaged");
        break;
      case 0xA0:
      case 0xC0:
      case 0xD0: {
        if (!fits(p, size)) refuse("a collection lies outside the plist");
        f.refs = type == 0xD0 ? 2 * size : size;
        f.keys = type == 0xD0 ? size : 0;
        f.refs_at = p;
        if (!fits(p, f.refs * ref_size_)) refuse("a collection lies outside the plist");
        if (f.refs > node_limit_) refuse("it unfolds into too many values");
        break;
      }
      default:
        refuse("it holds an object of an unknown kind");
    }
    return f;
  }

  std::uint64_t child(const Frame& f, std::uint64_t j) const {
    std::uint64_t c = big_endian(d_ + f.refs_at + j * ref_size_, ref_size_);
    if (c >= objects_) refuse("a collection refers to a missing object");
    if (j < f.keys) {
      unsigned key_type = d_[offset_of(c)] & 0xF0;
      if (key_type != 0x50 && key_type != 0x60) refuse("a dictionary key is not a text");
    }
    return c;
  }

  void add(Totals& parent, const Totals& child) const {
    parent.nodes = saturating_add(parent.nodes, child.nodes);
    parent.bytes = saturating_add(parent.bytes, child.bytes);
    parent.depth = std::max(parent.depth, child.depth + 1);
    if (parent.nodes > node_limit_) refuse("it unfolds into too many values");
    if (parent.bytes > byte_limit_) refuse("it unfolds into too much text and data");
  }

  void walk(std::uint64_t root) {
    std::unordered_map<std::uint64_t, Totals> seen;  // present and not done: on the current path
    std::vector<Frame> path;
    seen[root];
    path.push_back(open(root));
    while (!path.empty()) {
      Frame& f = path.back();
      if (f.next < f.refs) {
        std::uint64_t c = child(f, f.next++);
        auto it = seen.find(c);
        if (it != seen.end()) {
          if (!it->second.done) refuse("it refers to itself");
          add(f.totals, it->second);
          continue;
        }
        if (path.size() >= MAX_DEPTH) refuse("it nests too deeply");
        seen[c];
        path.push_back(open(c));
        continue;
      }
      Totals done = f.totals;
      done.done = true;
      seen[f.index] = done;
      path.pop_back();
      if (!path.empty()) add(path.back().totals, done);
    }
  }

  const std::uint8_t* d_;
  unsigned offset_size_ = 0, ref_size_ = 0;
  std::uint64_t objects_ = 0, table_ = 0, byte_limit_ = 0, node_limit_ = 0;
};

bool starts_container(const std::uint8_t* p, const std::uint8_t* end) {
  for (const std::string name : {"array", "dict"}) {
    if (static_cast<std::size_t>(end - p) <= name.size() || !std::equal(name.begin(), name.end(), p))
      continue;
    std::uint8_t after = p[name.size()];
    if (after == '>' || after == '/' || after == ' ' || after == '\t' || after == '\r' || after == '\n')
      return true;
  }
  return false;
}

}  // namespace

void check_binary_plist(const std::uint8_t* data, std::size_t size) { BinaryWalk(data, size); }

void check_xml_plist(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t* end = data + size;
  if (std::find(data, end, 0) != end) refuse("it holds a zero byte");
  // Counts open <array> and <dict> elements by their tags; markup inside comments counts too, which only
  // errs on the safe side.
  std::size_t depth = 0, elements = 0;
  for (const std::uint8_t* p = std::find(data, end, '<'); p != end; p = std::find(p + 1, end, '<')) {
    const std::uint8_t* name = p + 1;
    if (name == end) break;
    if (*name == '/') {
      if (starts_container(name + 1, end) && depth > 0) --depth;
      continue;
    }
    if (*name == '?' || *name == '!') continue;
    if (++elements > 2 * MAX_NODES) refuse("it has too many elements");
    if (!starts_container(name, end)) continue;
    const std::uint8_t* close = std::find(name, end, '>');
    if (close == end) break;
    if (close[-1] != '/' && ++depth > MAX_DEPTH) refuse("it nests too deeply");
  }
}

}  // namespace zelvor::ios::plist
