/*
 * Turns an Opack tree into tagged bytes and reads such bytes back. Both directions recurse: encode
 * appends to one buffer, while Reader moves one offset forward through the input. Reader also
 * lists decoded values by first appearance, since later bytes may name one by its position, so
 * values must be read in byte order. Malformed input raises a value error instead of giving a
 * partial tree.
 */
#include "ios/rpair/opack.h"

#include <algorithm>
#include <cstring>

#include "ios/io/bytes.h"
#include "platform/error.h"

namespace zelvor::ios::rpair {

namespace {

// Text and data share a layout: short ones carry the length in the tag, longer ones a 1 to 4 byte
// little-endian length after it.
void put_sized(Bytes& out, std::uint8_t short_base, std::uint8_t long_base, const std::uint8_t* p,
               std::size_t n) {
  // With bases 0x40 and 0x60, 5 bytes of text get tag 0x45, 32 get 0x60, and 300 get 0x62 followed
  // by 2C 01. The long form starts at width 1, so it never reuses 0x60.
  if (n <= 0x20) {
    out.push_back(static_cast<std::uint8_t>(short_base + n));
  } else {
    int width = n <= 0xFF ? 1 : n <= 0xFFFF ? 2 : n <= 0xFFFFFF ? 3 : 4;
    out.push_back(static_cast<std::uint8_t>(long_base + width));
    io::put_le(out, n, width);
  }
  out.insert(out.end(), p, p + n);
}

// Repeated values are written in full each time, never as back-references.
void encode(Bytes& out, const Opack& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out.push_back(0x04);
        } else if constexpr (std::is_same_v<T, bool>) {
          out.push_back(x ? 0x01 : 0x02);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          // 39 still fits in the tag, as 0x2F; 40 becomes 0x30 0x28, and 300 becomes 0x31 0x2C
          // 0x01.
          if (x <= 0x27) {
            out.push_back(static_cast<std::uint8_t>(0x08 + x));
          } else if (x <= 0xFF) {
            out.push_back(0x30);
            io::put_le(out, x, 1);
          } else if (x <= 0xFFFF) {
            out.push_back(0x31);
            io::put_le(out, x, 2);
          } else if (x <= 0xFFFFFFFFu) {
            out.push_back(0x32);
            io::put_le(out, x, 4);
          } else {
            out.push_back(0x33);
            io::put_le(out, x, 8);
          }
        } else if constexpr (std::is_same_v<T, double>) {
          std::uint64_t bits;
          std::memcpy(&bits, &x, 8);
          out.push_back(0x36);
          io::put_le(out, bits, 8);
        } else if constexpr (std::is_same_v<T, std::string>) {
          put_sized(out, 0x40, 0x60, reinterpret_cast<const std::uint8_t*>(x.data()), x.size());
        } else if constexpr (std::is_same_v<T, Bytes>) {
          put_sized(out, 0x70, 0x90, x.data(), x.size());
        } else if constexpr (std::is_same_v<T, OpackArray>) {
          // The low four bits hold a count up to 14. 0xF means open-ended, so even exactly 15
          // members need the closing 0x03.
          out.push_back(static_cast<std::uint8_t>(0xD0 + std::min<std::size_t>(x.size(), 0xF)));
          for (const auto& e : x) encode(out, e);
          if (x.size() >= 0xF) out.push_back(0x03);
        } else {
          out.push_back(static_cast<std::uint8_t>(0xE0 + std::min<std::size_t>(x.size(), 0xF)));
          for (const auto& [k, e] : x) {
            encode(out, Opack(k));
            encode(out, e);
          }
          if (x.size() >= 0xF) out.push_back(0x03);
        }
      },
      v.value);
}

// Keeps only a reference to the input, which must outlive it. at_ never passes the end of the
// data.
class Reader {
 public:
  explicit Reader(const Bytes& d) : d_(d) {}

  Opack value(int depth) {
    if (depth > 32) throw value_error("OPACK nests too deeply.");
    std::uint8_t tag = byte();
    Opack v;
    bool remember = true;  // values that later bytes may refer back to
    if (tag == 0x01 || tag == 0x02) {
      v = Opack(tag == 0x01);
      remember = false;
    } else if (tag == 0x04) {
      remember = false;
    } else if (tag == 0x05) {
      v = Opack(take(16));
    } else if (tag == 0x06) {
      v = Opack(take(8));  // an absolute time; nothing here reads it
    } else if (tag >= 0x08 && tag <= 0x2F) {
      v = Opack(static_cast<std::uint64_t>(tag - 0x08));
      remember = false;
    } else if (tag >= 0x30 && tag <= 0x33) {
      v = Opack(le(1 << (tag - 0x30)));
    } else if (tag == 0x35) {
      auto bits = static_cast<std::uint32_t>(le(4));
      float f;
      std::memcpy(&f, &bits, 4);
      v = Opack(static_cast<double>(f));
    } else if (tag == 0x36) {
      std::uint64_t bits = le(8);
      double d;
      std::memcpy(&d, &bits, 8);
      v = Opack(d);
    } else if (tag >= 0x40 && tag <= 0x64) {
      Bytes b = take(sized(tag, 0x40, 0x60));
      v = Opack(std::string(b.begin(), b.end()));
    } else if (tag >= 0x70 && tag <= 0x94) {
      v = Opack(take(sized(tag, 0x70, 0x90)));
    } else if (tag >= 0xA0 && tag <= 0xC4) {
      // Tags up to 0xC0 carry an index of 0 to 32 themselves; 0xC1 to 0xC4 are followed by an
      // index of 1 to 4 bytes.
      std::uint64_t index = tag <= 0xC0 ? tag - 0xA0u : le(tag - 0xC0);
      if (index >= seen_.size()) throw value_error("An OPACK back-reference points nowhere.");
      return seen_[index];
    } else if ((tag & 0xF0) == 0xD0) {
      OpackArray a;
      std::size_t count = tag & 0x0F;
      while (count == 0xF ? !end_marker() : a.size() < count) a.push_back(value(depth + 1));
      v = Opack(std::move(a));
      remember = false;
    } else if ((tag & 0xF0) == 0xE0) {
      OpackDict dict;
      std::size_t count = tag & 0x0F;
      while (count == 0xF ? !end_marker() : dict.size() < count) {
        // The key is read before its item because both may enter seen_, where order decides the
        // index. A key may itself be a back-reference to text.
        Opack key = value(depth + 1);
        if (!key.text()) throw value_error("An OPACK dictionary key is not text.");
        Opack item = value(depth + 1);
        dict.emplace_back(*key.text(), std::move(item));
      }
      v = Opack(std::move(dict));
      remember = false;
    } else {
      throw value_error("Unknown OPACK tag " + std::to_string(tag) + ".");
    }
    // Booleans, null, integers held in the tag and containers take no index. An equal value met
    // again adds no entry either: the texts "a", "b", "a" leave two, with 0xA0 naming "a" and 0xA1
    // naming "b".
    if (remember && std::find(seen_.begin(), seen_.end(), v) == seen_.end()) seen_.push_back(v);
    return v;
  }

  bool done() const { return at_ == d_.size(); }

 private:
  std::uint8_t byte() {
    if (at_ >= d_.size()) throw value_error("OPACK data ends early.");
    return d_[at_++];
  }
  Bytes take(std::uint64_t n) {
    // The subtraction cannot wrap, as at_ is at most the size. Checking before the copy makes an
    // overlong stated length fail without allocating for it.
    if (n > d_.size() - at_) throw value_error("OPACK data ends early.");
    Bytes out(d_.begin() + static_cast<long>(at_), d_.begin() + static_cast<long>(at_ + n));
    at_ += n;
    return out;
  }
  std::uint64_t le(int n) { return io::get_le(take(static_cast<std::uint64_t>(n)).data(), n); }
  std::uint64_t sized(std::uint8_t tag, std::uint8_t short_base, std::uint8_t long_base) {
    if (tag <= short_base + 0x20) return tag - short_base;
    return le(tag - long_base);
  }
  // Consumes the terminator of an open-ended array or dictionary.
  bool end_marker() {
    // Running out of data before 0x03 is an error, not an end. Any other byte stays unread, as it
    // is the next member's tag.
    if (at_ >= d_.size()) throw value_error("OPACK data ends early.");
    if (d_[at_] != 0x03) return false;
    ++at_;
    return true;
  }

  const Bytes& d_;
  std::size_t at_ = 0;
  std::vector<Opack> seen_;
};

}  // namespace

// The first match wins when a key occurs twice. The pointer refers into this value's own
// dictionary.
const Opack* Opack::find(const std::string& key) const {
  const auto* d = std::get_if<OpackDict>(&value);
  if (!d) return nullptr;
  for (const auto& [k, v] : *d)
    if (k == key) return &v;
  return nullptr;
}

Bytes opack_encode(const Opack& value) {
  Bytes out;
  encode(out, value);
  return out;
}

Opack opack_decode(const Bytes& data) {
  Reader r(data);
  Opack v = r.value(0);
  if (!r.done()) throw value_error("Bytes follow the OPACK value.");
  return v;
}

}  // namespace zelvor::ios::rpair
