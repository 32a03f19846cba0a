#include "app/windows_setup/powershell.h"

namespace zelvor::windows_setup {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// One code point from the front of `s` (advancing it), or none for an invalid sequence (advancing one byte).
std::optional<char32_t> next_code_point(std::string_view& s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  auto fail = [&]() -> std::optional<char32_t> {
    s.remove_prefix(1);
    return std::nullopt;
  };
  if (len == 0 || s.size() < len) return fail();
  char32_t v = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return fail();
    v = (v << 6) | (b(i) & 0x3F);
  }
  static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < least[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return fail();
  s.remove_prefix(len);
  return v;
}

}  // namespace

std::string ps_quote(std::string_view text) {
  std::string out = "'";
  std::string_view rest = text;
  while (!rest.empty()) {
    std::string_view before = rest;
    auto c = next_code_point(rest);
    std::string_view raw = before.substr(0, before.size() - rest.size());
    out += raw;
    if (c && (*c == U'\'' || (*c >= 0x2018 && *c <= 0x201B))) out += raw;
  }
  out += "'";
  return out;
}

std::vector<std::string> powershell_encoded(const std::string& script, const std::string& program) {
  return {program, "-NoProfile", "-NonInteractive", "-EncodedCommand", base64_encode(utf16le(script))};
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto u = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (u(i) << 16) | (u(i + 1) << 8) | u(i + 2);
    for (int shift : {18, 12, 6, 0}) out += ALPHABET[(v >> shift) & 0x3F];
  }
  size_t left = bytes.size() - i;
  if (left == 1) {
    unsigned v = u(i) << 16;
    out += ALPHABET[(v >> 18) & 0x3F];
    out += ALPHABET[(v >> 12) & 0x3F];
    out += "==";
  } else if (left == 2) {
    unsigned v = (u(i) << 16) | (u(i + 1) << 8);
    out += ALPHABET[(v >> 18) & 0x3F];
    out += ALPHABET[(v >> 12) & 0x3F];
    out += ALPHABET[(v >> 6) & 0x3F];
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string kept;
  for (char ch : text) {
    if (static_cast<unsigned char>(ch) >= 0x80) return std::nullopt;
    if (sextet(ch) >= 0 || ch == '=') kept += ch;
  }
  if (kept.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < kept.size() && kept[kept.size() - 1 - pad] == '=') ++pad;
  if (pad > 2 || kept.find('=') < kept.size() - pad) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < kept.size(); i += 4) {
    unsigned v = 0;
    int n = 0;
    for (size_t k = 0; k < 4; ++k) {
      int s = sextet(kept[i + k]);
      if (s < 0)
        s = 0;
      else
        ++n;
      v = (v << 6) | static_cast<unsigned>(s);
    }
    // n sextets carry n - 1 whole bytes (4 carry 3).
    out += static_cast<char>((v >> 16) & 0xFF);
    if (n >= 3) out += static_cast<char>((v >> 8) & 0xFF);
    if (n >= 4) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

std::optional<std::u32string> utf8_code_points(std::string_view text) {
  std::u32string out;
  while (!text.empty()) {
    auto c = next_code_point(text);
    if (!c) return std::nullopt;
    out += *c;
  }
  return out;
}

std::string utf16le(std::string_view utf8) {
  std::string out;
  auto unit = [&](unsigned u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>((u >> 8) & 0xFF);
  };
  while (!utf8.empty()) {
    char32_t c = next_code_point(utf8).value_or(0xFFFD);
    if (c >= 0x10000) {
      c -= 0x10000;
      unit(0xD800 + (c >> 10));
      unit(0xDC00 + (c & 0x3FF));
    } else {
      unit(c);
    }
  }
  return out;
}

std::string utf8_of(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

}  // namespace zelvor::windows_setup
