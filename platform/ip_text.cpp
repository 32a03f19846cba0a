/*
 * Converts IPv4 and IPv6 addresses between text and numbers by hand; malformed text gives no value
 * rather than an exception. IPv6 text is cut at "::", each side becomes a list of 16-bit groups,
 * and zeros fill the gap between them. A dotted tail there goes through the IPv4 parser, so both
 * forms obey the same digit rules.
 */
#include "platform/ip_text.h"

#include <cstdio>
#include <vector>

namespace zelvor::platform {

std::optional<std::uint32_t> parse_ipv4(const std::string& text) {
  std::uint32_t out = 0;
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    std::size_t start = i;
    unsigned value = 0;
    // Stopping after three digits keeps the value at 999 or less; in "1234" the 4 is left over and
    // fails the check for a dot or the end.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3)
      value = value * 10 + (text[i++] - '0');
    std::size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    out = (out << 8) | value;
  }
  if (i != text.size()) return std::nullopt;
  return out;
}

std::string ipv4_text(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Groups of one side of "::"; false when malformed. A dotted IPv4 tail counts as two groups.
bool parse_groups(const std::string& s, std::vector<std::uint16_t>& groups, bool allow_v4_tail) {
  // An empty side is valid because "::" may begin or end the address.
  if (s.empty()) return true;
  std::size_t i = 0;
  for (;;) {
    std::size_t end = s.find(':', i);
    std::string part = s.substr(i, end == std::string::npos ? std::string::npos : end - i);
    if (end == std::string::npos && allow_v4_tail && part.find('.') != std::string::npos) {
      auto v4 = parse_ipv4(part);
      if (!v4) return false;
      groups.push_back(static_cast<std::uint16_t>(*v4 >> 16));
      groups.push_back(static_cast<std::uint16_t>(*v4 & 0xffff));
      return true;
    }
    // A stray colon, as in "1:", leaves an empty part; four digits at most keep the group within
    // 16 bits.
    if (part.empty() || part.size() > 4) return false;
    unsigned v = 0;
    for (char c : part) {
      int h = hex_value(c);
      if (h < 0) return false;
      v = v * 16 + static_cast<unsigned>(h);
    }
    groups.push_back(static_cast<std::uint16_t>(v));
    if (end == std::string::npos) return true;
    i = end + 1;
  }
}

}  // namespace

std::optional<std::array<std::uint8_t, 16>> parse_ipv6(const std::string& text) {
  // The longest form has 45 characters: six groups of four digits with their colons (30) and a
  // dotted tail (15).
  if (text.size() < 2 || text.size() > 45) return std::nullopt;
  std::vector<std::uint16_t> head, tail;
  std::size_t gap = text.find("::");
  if (gap != std::string::npos) {
    // Searching from one past the gap also refuses ":::".
    if (text.find("::", gap + 1) != std::string::npos) return std::nullopt;
    if (!parse_groups(text.substr(0, gap), head, false) || !parse_groups(text.substr(gap + 2), tail, true))
      return std::nullopt;
    // At most seven written groups, so "::" stands for at least one zero group.
    if (head.size() + tail.size() > 7) return std::nullopt;
  } else {
    if (!parse_groups(text, head, true) || head.size() != 8) return std::nullopt;
  }
  std::array<std::uint8_t, 16> out{};
  std::vector<std::uint16_t> all = head;
  // The checks above ensure this never shortens the head: "1::2" becomes 1, six zeros, 2.
  all.resize(8 - tail.size(), 0);
  all.insert(all.end(), tail.begin(), tail.end());
  for (int g = 0; g < 8; ++g) {
    out[2 * g] = static_cast<std::uint8_t>(all[g] >> 8);
    out[2 * g + 1] = static_cast<std::uint8_t>(all[g] & 0xff);
  }
  return out;
}

std::string ipv6_text(const std::array<std::uint8_t, 16>& a) {
  unsigned g[8];
  for (int i = 0; i < 8; ++i) g[i] = (unsigned(a[2 * i]) << 8) | a[2 * i + 1];
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // Strictly longer, so the first of equally long runs wins.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = -1;
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own increment steps over the last group of the run.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

}  // namespace zelvor::platform
