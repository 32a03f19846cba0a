#include "platform/json_text.h"

#include "platform/text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace zelvor {

std::string number_text(double value) { return std::isfinite(value) ? float_text(value) : "null"; }

namespace {

// number_text's digits, appended without building any string on the way.
void append_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  char sci[64];
  const char* end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  const char* p = sci;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[32];
  std::size_t n = 0;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  ++p;  // the exponent: a sign and at least two digits
  bool negative = *p++ == '-';
  int exponent = 0;
  std::from_chars(p, end, exponent);
  if (negative) exponent = -exponent;
  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, n - 1);
    }
    out += negative ? "e-" : "e+";
    int magnitude = std::abs(exponent);
    if (magnitude < 10) out += '0';
    char e[8];
    out.append(e, std::to_chars(e, e + sizeof e, magnitude).ptr);
  } else if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits, n);
  } else {
    std::size_t whole = static_cast<std::size_t>(exponent) + 1;
    if (n <= whole) {
      out.append(digits, n);
      out.append(whole - n, '0');
      out += ".0";
    } else {
      out.append(digits, whole);
      out += '.';
      out.append(digits + whole, n - whole);
    }
  }
}

// The binary subtype that marks a fragment (JSON text itself has no binary values).
constexpr std::uint64_t FRAGMENT = 0x5a4a;

const char HEX[] = "0123456789abcdef";

void append_u(std::string& out, unsigned unit) {
  char e[6] = {'\\',          'u', HEX[(unit >> 12) & 15], HEX[(unit >> 8) & 15], HEX[(unit >> 4) & 15],
               HEX[unit & 15]};
  out.append(e, 6);
}

// The length of the well-formed UTF-8 sequence at s[i] (no overlong forms, no surrogates, nothing past
// U+10FFFF) and its code point; 0 when it is not one.
std::size_t utf8_at(const std::string& s, std::size_t i, unsigned& cp) {
  auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  unsigned c = b(0);
  auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) { return b(k) >= lo && b(k) <= hi; };
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    cp = ((c & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1, c == 0xE0 ? 0xA0 : 0x80, c == 0xED ? 0x9F : 0xBF) && cont(2)) {
    cp = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1, c == 0xF0 ? 0x90 : 0x80, c == 0xF4 ? 0x8F : 0xBF) && cont(2) &&
      cont(3)) {
    cp = ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    return 4;
  }
  return 0;
}

// A text as nlohmann writes it (the same escapes, lower-case hex), for well-formed UTF-8; false (with
// nothing written) otherwise, for nlohmann's own replacement rules to handle.
bool append_text(std::string& out, const std::string& s, bool ascii) {
  std::size_t mark = out.size();
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      std::size_t j = i + 1;
      while (j < s.size()) {
        unsigned char d = static_cast<unsigned char>(s[j]);
        if (d < 0x20 || d >= 0x7F || d == '"' || d == '\\') break;
        ++j;
      }
      out.append(s, i, j - i);
      i = j;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c == 0x7F && !ascii)
            out += static_cast<char>(c);
          else
            append_u(out, c);
      }
      ++i;
      continue;
    }
    unsigned cp = 0;
    std::size_t n = utf8_at(s, i, cp);
    if (n == 0) {
      out.resize(mark);
      return false;
    }
    if (!ascii) {
      out.append(s, i, n);
    } else if (cp <= 0xFFFF) {
      append_u(out, cp);
    } else {
      append_u(out, 0xD7C0u + (cp >> 10));
      append_u(out, 0xDC00u + (cp & 0x3FFu));
    }
    i += n;
  }
  out += '"';
  return true;
}

struct Style {
  int indent;                  // < 0: one line
  const std::string* newline;  // between lines when indent >= 0
  const char* item_separator;  // between members on one line
  const char* key_separator;
  bool ascii;        // \u escapes for everything outside ASCII
  bool own_numbers;  // floats in number_text's digits rather than nlohmann's
};

// Written with a stack of its own rather than by recursion: a value may nest deeply, and a thread's stack
// is small (1 MB on Windows). Scalars go straight into `out`; only text that is not well-formed UTF-8 and
// numbers in nlohmann's form go through its serializer (one for the whole value, writing into `out` too).
template <class J>
void write(const J& root, const Style& style, std::string& out) {
  nlohmann::detail::serializer<J> scalars(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                          nlohmann::json::error_handler_t::replace);
  struct Frame {
    const J* value;
    typename J::const_iterator next;
    bool first;
  };
  std::vector<Frame> open;
  auto line = [&](std::size_t level) {
    out += *style.newline;
    out.append(static_cast<std::size_t>(style.indent) * level, ' ');
  };
  auto text = [&](const std::string& s) {
    if (!append_text(out, s, style.ascii)) scalars.dump(J(s), false, style.ascii, 0);
  };
  // Writes a scalar or an empty container whole; opens any other container.
  auto start = [&](const J& v) {
    switch (v.type()) {
      case nlohmann::json::value_t::object:
      case nlohmann::json::value_t::array:
        if (v.empty()) {
          out += v.is_object() ? "{}" : "[]";
          return;
        }
        out += v.is_object() ? '{' : '[';
        open.push_back(Frame{&v, v.cbegin(), true});
        return;
      case nlohmann::json::value_t::string:
        text(v.template get_ref<const std::string&>());
        return;
      case nlohmann::json::value_t::binary: {
        const auto& bytes = v.get_binary();
        if (bytes.has_subtype() && bytes.subtype() == FRAGMENT) {
          out.append(bytes.begin(), bytes.end());
          return;
        }
        break;
      }
      case nlohmann::json::value_t::number_float:
        if (style.own_numbers) {
          append_number(out, v.template get<double>());
          return;
        }
        break;
      default:
        break;
    }
    scalars.dump(v, false, style.ascii, 0);
  };
  start(root);
  while (!open.empty()) {
    Frame& top = open.back();
    if (top.next == top.value->cend()) {
      bool object = top.value->is_object();
      open.pop_back();
      if (style.indent >= 0) line(open.size());
      out += object ? '}' : ']';
      continue;
    }
    if (!top.first) out += style.indent < 0 ? style.item_separator : ",";
    top.first = false;
    if (style.indent >= 0) line(open.size());
    auto it = top.next++;
    if (top.value->is_object()) {
      text(it.key());
      out += style.key_separator;
    }
    start(*it);  // may grow `open`: `top` is not used after this
  }
}

}  // namespace

std::string json_text(const nlohmann::ordered_json& value, int indent, const std::string& newline) {
  std::string out;
  write(value, Style{indent, &newline, ", ", ": ", true, true}, out);
  return out;
}

std::string json_text(const nlohmann::json& value, int indent, const std::string& newline) {
  std::string out;
  write(value, Style{indent, &newline, ", ", ": ", true, true}, out);
  return out;
}

namespace {
template <class J>
std::string compact(const J& value) {
  static const std::string none;
  std::string out;
  write(value, Style{-1, &none, ",", ":", false, false}, out);
  return out;
}
}  // namespace

nlohmann::ordered_json json_fragment(const std::string& text) {
  return nlohmann::ordered_json::binary(
      nlohmann::ordered_json::binary_t::container_type(text.begin(), text.end()), FRAGMENT);
}

std::string compact_json_text(const nlohmann::json& value) { return compact(value); }
std::string compact_json_text(const nlohmann::ordered_json& value) { return compact(value); }

}  // namespace zelvor
