/*
 * Turns DNS messages into bytes and back. Encoding sends the header, the questions and the three
 * record lists through one Writer, which remembers where each name suffix was written so that
 * later names can point at it. Decoding moves one Reader over the packet in the same order and
 * throws at the first malformed field, so a caller gets a whole message or none. Names stay lists
 * of labels throughout, which keeps a dot inside a label apart from the dots between labels.
 */
#include "ios/discovery/dns.h"

#include <algorithm>
#include <map>

#include "ios/io/bytes.h"
#include "platform/error.h"
#include "platform/ip_text.h"

namespace zelvor::ios::dns {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_text(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = lower(c);
  return out;
}

// --- writing ---

class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) { io::put_be(out_, v, 2); }
  void u32(std::uint32_t v) { io::put_be(out_, v, 4); }
  void bytes(const void* p, std::size_t n) {
    auto b = static_cast<const std::uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }

  // A name, pointing at an earlier copy of its longest known suffix.
  void name(const Name& n) {
    // Counts the encoded size without compression: a length byte per label plus the closing zero,
    // so "_tcp", "local" takes 1 + 5 + 6 = 12. Both limits are checked before the first byte is
    // written.
    std::size_t total = 1;
    for (const auto& label : n) {
      if (label.empty() || label.size() > 63) throw value_error("A DNS label must have 1 to 63 bytes.");
      total += label.size() + 1;
    }
    if (total > 255) throw value_error("A DNS name must have at most 255 bytes.");
    for (std::size_t i = 0; i < n.size(); ++i) {
      std::string key;
      // The zero after each label keeps the boundaries in the key, so the single label "a.b" does
      // not match the labels "a", "b". Lower case lets a name point at an earlier copy with other
      // capitals; the reader then sees the earlier spelling.
      for (std::size_t j = i; j < n.size(); ++j) key += lower_text(n[j]) + '\0';
      auto it = suffixes_.find(key);
      if (it != suffixes_.end()) {
        // Two set top bits mark a pointer and the other 14 hold the offset: a name at offset 12 is
        // written as 0xC00C. The pointer ends the name, so no zero byte follows it.
        u16(static_cast<std::uint16_t>(0xC000 | it->second));
        return;
      }
      // A pointer has no room for an offset above 0x3FFF, so suffixes that start too far into the
      // message are written in full and not remembered. The offset counts from the start of out_,
      // which is right only because encode puts the header there too.
      if (out_.size() < 0x3FFF) suffixes_.emplace(key, static_cast<std::uint16_t>(out_.size()));
      u8(static_cast<std::uint8_t>(n[i].size()));
      bytes(n[i].data(), n[i].size());
    }
    u8(0);
  }

  std::size_t size() const { return out_.size(); }
  // Overwrites two bytes that are already written; it does not extend the output.
  void patch_u16(std::size_t at, std::uint16_t v) {
    out_[at] = static_cast<std::uint8_t>(v >> 8);
    out_[at + 1] = static_cast<std::uint8_t>(v & 0xff);
  }
  // Moves the buffer out, so this must be the last call on a Writer.
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
  std::map<std::string, std::uint16_t> suffixes_;
};

void write_record(Writer& w, const Record& r) {
  w.name(r.name);
  w.u16(r.type);
  w.u16(static_cast<std::uint16_t>(r.rclass | (r.cache_flush ? 0x8000 : 0)));
  w.u32(r.ttl);
  // Compression makes the data length unknown until the data is written, so a zero holds the place
  // and is patched at the end.
  std::size_t length_at = w.size();
  w.u16(0);
  std::size_t start = w.size();
  switch (r.type) {
    case PTR:
      w.name(r.ptr);
      break;
    case SRV:
      w.u16(r.srv.priority);
      w.u16(r.srv.weight);
      w.u16(r.srv.port);
      w.name(r.srv.target);
      break;
    case TXT:
      if (r.txt.empty()) w.u8(0);  // an empty TXT record holds one empty string
      for (const auto& s : r.txt) {
        if (s.size() > 255) throw value_error("A TXT string must have at most 255 bytes.");
        w.u8(static_cast<std::uint8_t>(s.size()));
        w.bytes(s.data(), s.size());
      }
      break;
    case A:
      w.bytes(r.ip.data(), 4);
      break;
    case AAAA:
      w.bytes(r.ip.data(), 16);
      break;
    default:
      w.bytes(r.raw.data(), r.raw.size());
  }
  std::size_t length = w.size() - start;
  if (length > 0xFFFF) throw value_error("DNS record data too long.");
  w.patch_u16(length_at, static_cast<std::uint16_t>(length));
}

// --- reading ---

class Reader {
 public:
  // Keeps a reference, so the packet must outlive the Reader.
  explicit Reader(const Bytes& b) : b_(b) {}
  std::size_t pos() const { return pos_; }
  void seek(std::size_t p) { pos_ = p; }
  void need(std::size_t n) const {
    // Testing pos_ first keeps the subtraction from wrapping below zero, and subtracting avoids a
    // sum that could overflow.
    if (pos_ > b_.size() || b_.size() - pos_ < n) throw value_error("The DNS message is cut short.");
  }
  // A big-endian number of n bytes.
  std::uint64_t number(int n) {
    need(static_cast<std::size_t>(n));
    std::uint64_t v = io::get_be(b_.data() + pos_, n);
    pos_ += static_cast<std::size_t>(n);
    return v;
  }
  std::uint8_t u8() {
    need(1);
    return b_[pos_++];
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(number(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(number(4)); }
  std::string text(std::size_t n) {
    need(n);
    std::string s(reinterpret_cast<const char*>(b_.data() + pos_), n);
    pos_ += n;
    return s;
  }

  // A name; compression pointers must point backwards, so chasing them always ends.
  Name name() {
    Name out;
    std::size_t total = 1;
    std::size_t p = pos_;
    // Where reading goes on after the name: just behind the first pointer followed. Later pointers
    // must not change it, since their bytes belong to earlier names.
    std::optional<std::size_t> resume;
    for (int hops = 0;; ++hops) {
      if (p >= b_.size()) throw value_error("The DNS message is cut short.");
      std::uint8_t len = b_[p];
      if ((len & 0xC0) == 0xC0) {
        if (p + 1 >= b_.size()) throw value_error("The DNS message is cut short.");
        std::size_t target = static_cast<std::size_t>(((len & 0x3F) << 8) | b_[p + 1]);
        // The bytes 0xC0 0x0C give target 12. Pointing backwards is not enough to end the chase: a
        // label at 12 followed by a pointer to 12 would repeat forever. The hop count, which
        // includes labels, and the 255-byte total stop it.
        if (target >= p || hops > 127) throw value_error("A DNS name points forward or loops.");
        if (!resume) resume = p + 2;
        p = target;
        continue;
      }
      // Pointers are already handled, so this catches the prefixes 0x40 and 0x80; the lengths left
      // are 0 to 63.
      if (len & 0xC0) throw value_error("A DNS label has an unknown type.");
      if (len == 0) {
        pos_ = resume.value_or(p + 1);
        return out;
      }
      if (p + 1 + len > b_.size()) throw value_error("The DNS message is cut short.");
      total += len + 1u;
      // The limit applies to the expanded name, so a few bytes of pointers cannot grow into a huge
      // one.
      if (total > 255) throw value_error("A DNS name is longer than 255 bytes.");
      out.emplace_back(reinterpret_cast<const char*>(b_.data() + p + 1), len);
      p += 1u + len;
    }
  }

 private:
  const Bytes& b_;
  std::size_t pos_ = 0;
};

Record read_record(Reader& r) {
  Record rec;
  rec.name = r.name();
  rec.type = r.u16();
  std::uint16_t cls = r.u16();
  rec.cache_flush = (cls & 0x8000) != 0;
  rec.rclass = cls & 0x7FFF;
  rec.ttl = r.u32();
  std::uint16_t length = r.u16();
  // Once the whole data is known to be present, `end` lies inside the packet and the cases below
  // can measure against it.
  r.need(length);
  std::size_t start = r.pos(), end = start + length;
  // Works for compressed names too, because Reader::name leaves the position behind the pointer
  // and not at its target.
  auto check_end = [&] {
    if (r.pos() != end) throw value_error("A DNS record's data does not match its length.");
  };
  switch (rec.type) {
    case PTR:
      rec.ptr = r.name();
      check_end();
      break;
    case SRV:
      rec.srv.priority = r.u16();
      rec.srv.weight = r.u16();
      rec.srv.port = r.u16();
      rec.srv.target = r.name();
      check_end();
      break;
    case TXT:
      while (r.pos() < end) {
        std::uint8_t n = r.u8();
        // A string must fit its record and not just the packet: with 3 bytes left in the record, a
        // length of 5 is refused even if more records follow.
        if (r.pos() + n > end) throw value_error("A TXT string runs past its record.");
        rec.txt.push_back(r.text(n));
      }
      // Mirrors write_record, which stores an empty list as one empty string.
      if (rec.txt.size() == 1 && rec.txt[0].empty()) rec.txt.clear();
      break;
    case A:
    case AAAA: {
      std::size_t n = rec.type == A ? 4 : 16;
      if (length != n) throw value_error("An address record has the wrong length.");
      std::string s = r.text(n);
      // An A record fills the first 4 bytes; the other 12 stay zero.
      std::copy(s.begin(), s.end(), rec.ip.begin());
      break;
    }
    default: {
      std::string s = r.text(length);
      rec.raw.assign(s.begin(), s.end());
    }
  }
  r.seek(end);
  return rec;
}

}  // namespace

Name name_from(const std::string& dotted) {
  Name out;
  std::string label;
  for (char c : dotted) {
    if (c == '.') {
      // Empty labels are dropped, so the final dot adds nothing and "." gives the empty list,
      // which is the root name.
      if (!label.empty()) out.push_back(label);
      label.clear();
    } else {
      label += c;
    }
  }
  if (!label.empty()) out.push_back(label);
  return out;
}

std::string name_text(const Name& name) {
  std::string out;
  for (const auto& label : name) {
    for (char c : label) {
      // The label "My.Phone" becomes "My\.Phone", so its dot cannot be taken for a separator.
      if (c == '.' || c == '\\') out += '\\';
      out += c;
    }
    out += '.';
  }
  return out.empty() ? "." : out;
}

bool same_name(const Name& a, const Name& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (std::size_t j = 0; j < a[i].size(); ++j)
      if (lower(a[i][j]) != lower(b[i][j])) return false;
  }
  return true;
}

Record Record::make_ptr(const Name& name, const Name& target, std::uint32_t ttl) {
  Record r;
  r.name = name;
  r.type = PTR;
  // cache_flush stays false here, unlike in the other makers: many instances share one PTR name,
  // and a flush would tell listeners to drop the others' records.
  r.ttl = ttl;
  r.ptr = target;
  return r;
}

Record Record::make_srv(const Name& name, std::uint16_t port, const Name& target, std::uint32_t ttl) {
  Record r;
  r.name = name;
  r.type = SRV;
  r.ttl = ttl;
  r.cache_flush = true;
  r.srv.port = port;
  r.srv.target = target;
  return r;
}

Record Record::make_txt(const Name& name, std::vector<std::string> strings, std::uint32_t ttl) {
  Record r;
  r.name = name;
  r.type = TXT;
  r.ttl = ttl;
  r.cache_flush = true;
  r.txt = std::move(strings);
  return r;
}

Record Record::make_address(const Name& name, const std::string& ip, std::uint32_t ttl) {
  Record r;
  r.name = name;
  r.ttl = ttl;
  r.cache_flush = true;
  if (auto v4 = platform::parse_ipv4(ip)) {
    r.type = A;
    r.ip[0] = static_cast<std::uint8_t>(*v4 >> 24);
    r.ip[1] = static_cast<std::uint8_t>(*v4 >> 16);
    r.ip[2] = static_cast<std::uint8_t>(*v4 >> 8);
    r.ip[3] = static_cast<std::uint8_t>(*v4);
  } else if (auto v6 = platform::parse_ipv6(ip)) {
    r.type = AAAA;
    r.ip = *v6;
  } else {
    throw value_error("Not an IP address: " + ip);
  }
  return r;
}

std::string Record::address_text() const {
  if (type == A)
    return platform::ipv4_text((std::uint32_t(ip[0]) << 24) | (std::uint32_t(ip[1]) << 16) |
                               (std::uint32_t(ip[2]) << 8) | ip[3]);
  if (type == AAAA) return platform::ipv6_text(ip);
  return "";
}

Bytes encode(const Message& m) {
  Writer w;
  w.u16(m.id);
  w.u16(m.flags);
  // The counts come in the order in which the lists are written below; decode relies on the same
  // order.
  w.u16(static_cast<std::uint16_t>(m.questions.size()));
  w.u16(static_cast<std::uint16_t>(m.answers.size()));
  w.u16(static_cast<std::uint16_t>(m.authorities.size()));
  w.u16(static_cast<std::uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    w.name(q.name);
    w.u16(q.type);
    w.u16(static_cast<std::uint16_t>(CLASS_IN | (q.unicast_response ? 0x8000 : 0)));
  }
  for (const auto* list : {&m.answers, &m.authorities, &m.additionals})
    for (const auto& r : *list) write_record(w, r);
  return w.take();
}

Message decode(const Bytes& packet) {
  Reader r(packet);
  Message m;
  m.id = r.u16();
  m.flags = r.u16();
  std::size_t counts[4];
  for (auto& c : counts) c = r.u16();
  // Every question takes at least 5 bytes and every record at least 11: counts that cannot fit are lies.
  if (counts[0] * 5 + (counts[1] + counts[2] + counts[3]) * 11 > packet.size())
    throw value_error("The DNS message's counts do not fit its size.");
  for (std::size_t i = 0; i < counts[0]; ++i) {
    Question q;
    q.name = r.name();
    q.type = r.u16();
    // Only the top bit is kept; encode writes CLASS_IN for every question.
    q.unicast_response = (r.u16() & 0x8000) != 0;
    m.questions.push_back(std::move(q));
  }
  for (std::size_t i = 0; i < counts[1]; ++i) m.answers.push_back(read_record(r));
  for (std::size_t i = 0; i < counts[2]; ++i) m.authorities.push_back(read_record(r));
  for (std::size_t i = 0; i < counts[3]; ++i) m.additionals.push_back(read_record(r));
  return m;
}

Bytes with_unicast_response(const Bytes& query) {
  try {
    Message m = decode(query);
    for (auto& q : m.questions) q.unicast_response = true;
    // Encoding again compresses the names afresh, so the result may differ from the query in more
    // than the QU bits.
    return encode(m);
  } catch (const Error&) {
    return query;
  }
}

std::vector<std::pair<std::string, std::string>> txt_pairs(const std::vector<std::string>& strings) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& s : strings) {
    if (s.empty()) continue;
    // Only the first '=' separates, so "a=b=c" gives the key "a" and the value "b=c". Repeated
    // keys are all kept, in order.
    auto eq = s.find('=');
    if (eq == 0) continue;  // no key
    if (eq == std::string::npos)
      out.emplace_back(s, "");
    else
      out.emplace_back(s.substr(0, eq), s.substr(eq + 1));
  }
  return out;
}

}  // namespace zelvor::ios::dns
