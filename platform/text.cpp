/*
 * Turns numbers and JSON values into text, reads numbers back from text, and walks UTF-8 by code
 * point. The trimming, cutting and counting functions for UTF-8 all advance through decode_at,
 * whose length is at least one, so broken bytes cannot stall their loops. JSON values go through
 * two templates, one for text and one for truth, which serve both the sorted and the ordered JSON
 * type; floats inside them take the same path as float_text. Nothing here keeps state between
 * calls.
 */
#include "platform/text.h"

#include "platform/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>

#include <utf8proc.h>

namespace zelvor {

std::string float_text(double value) {
  // Infinities and NaN must leave here: their to_chars text has no exponent, and the split at 'e'
  // below relies on one.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // Shortest round-trip digits in scientific form, then laid out by magnitude.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, end);
  std::string sign;
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  size_t e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  // The exponent is that of the first digit: 0.00015 arrives as "1.5e-04" and gives the digits
  // "15" and exponent -4.
  int exponent = std::atoi(sci.c_str() + e + 1);
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  // Positional form covers exponents -4 to 15: 0.0001 stays as it is while 0.00001 becomes
  // "1e-05", and 1e15 is written out in full while 1e16 becomes "1e+16".
  if (exponent < -4 || exponent >= 16) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exponent < 0 ? "e-" : "e+";
    std::string ex = std::to_string(std::abs(exponent));
    if (ex.size() < 2) ex = "0" + ex;
    return out + ex;
  }
  std::string out;
  if (exponent < 0) {
    // Exponent -4 with the digits "15" puts three zeros after the point: "0.00015".
    out = "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  } else {
    // The number of digits before the point. 1500 has the digits "15" and exponent 3, so two zeros
    // fill up to four places: "1500.0". 2.35 has "235" and exponent 0, so the point goes after the
    // first digit.
    size_t whole = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      out = digits + std::string(whole - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, whole) + "." + digits.substr(whole);
    }
  }
  return sign + out;
}

std::optional<double> read_decimal_token(std::string_view t) {
  if (t.empty()) return std::nullopt;
  size_t i = 0;
  bool negative = false;
  if (t[0] == '+' || t[0] == '-') negative = t[i++] == '-';
  std::string_view rest = t.substr(i);
  // Eight is the length of "infinity"; a longer word falls through to the digit check and is
  // refused there. Setting bit 0x20 folds upper case onto lower for this letter test.
  if (!rest.empty() && rest.size() <= 8 && (rest[0] | 0x20) >= 'a' && (rest[0] | 0x20) <= 'z') {
    std::string lower = ascii_lower(rest);
    if (lower == "inf" || lower == "infinity") return negative ? -INFINITY : INFINITY;
    if (lower == "nan") return NAN;
    return std::nullopt;
  }
  auto digit = [&](size_t k) { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
  size_t j = i, digits = 0;
  while (digit(j)) ++j, ++digits;
  if (j < t.size() && t[j] == '.') {
    ++j;
    while (digit(j)) ++j, ++digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." and a lone sign do
  // not.
  if (digits == 0) return std::nullopt;
  if (j < t.size() && (t[j] == 'e' || t[j] == 'E')) {
    size_t k = j + 1;
    if (k < t.size() && (t[k] == '+' || t[k] == '-')) ++k;
    size_t exp_digits = 0;
    while (digit(k)) ++k, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
    j = k;
  }
  // The whole token must be used up, so "1.5x" or a trailing blank gives no value.
  if (j != t.size()) return std::nullopt;
  // from_chars refuses a leading '+', and the grammar is already checked; out-of-range values become
  // infinities or zero as a float reader gives them.
  std::string_view body = t[0] == '+' ? t.substr(1) : t;
  double value = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // strtod needs a terminating zero, which a view does not promise. "1e999" becomes infinity
    // here and "1e-999" zero.
    std::string copy(body);
    return std::strtod(copy.c_str(), nullptr);
  }
  if (ec != std::errc() || ptr != body.data() + body.size()) return std::nullopt;
  return value;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_space_code_point(char32_t c) {
  // U+0085 and the ASCII controls are listed by hand because Unicode files them as control
  // characters, not as the separators tested below.
  if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f) || c == 0x85) return true;
  if (c < 0x80) return false;
  auto category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL ||
         category == UTF8PROC_CATEGORY_ZP;
}

char32_t decode_at(std::string_view text, size_t i, size_t& length) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                            static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
  // Also taken when i is at the end of the text, so callers must test i against the size
  // themselves; the length would step past the end.
  if (n <= 0) {
    length = 1;
    return 0xFFFD;
  }
  length = static_cast<size_t>(n);
  return static_cast<char32_t>(cp);
}

std::string trim_ascii(std::string_view text, std::string_view chars) {
  auto b = text.find_first_not_of(chars);
  // From here on some character survives, so find_last_not_of cannot fail.
  if (b == std::string_view::npos) return {};
  return std::string(text.substr(b, text.find_last_not_of(chars) - b + 1));
}

std::string_view strip_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t n = 0;
    if (!is_space_code_point(decode_at(text, begin, n)) ||
        (n == 1 && static_cast<unsigned char>(text[begin]) >= 0x80))
      break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    // A code point has at most four bytes, so at most three continuation bytes are stepped over.
    // For a trailing U+3000 (E3 80 80) start moves back two bytes to E3.
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4)
      --start;
    size_t n = 0;
    char32_t c = decode_at(text, start, n);
    if (start + n != end) break;  // an invalid tail is never white space
    if (!is_space_code_point(c) || (n == 1 && static_cast<unsigned char>(text[start]) >= 0x80)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// The cut falls between code points, never inside one: two code points of "aéb" are three bytes. A
// count beyond the end returns the whole text.
std::string cut_code_points(std::string_view text, size_t count) {
  size_t i = 0, seen = 0;
  while (i < text.size() && seen < count) {
    size_t n = 0;
    decode_at(text, i, n);
    i += n;
    ++seen;
  }
  return std::string(text.substr(0, i));
}

size_t code_point_count(std::string_view text) {
  size_t i = 0, seen = 0;
  while (i < text.size()) {
    size_t n = 0;
    decode_at(text, i, n);
    i += n;
    ++seen;
  }
  return seen;
}

namespace {

// Both take the value as it is: converting an ordered value to the other kind first would copy it whole.
template <class J>
std::string text_of_value(const J& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return value.template get<std::string>();
    case nlohmann::json::value_t::number_integer:
      return std::to_string(value.template get<std::int64_t>());
    // Unsigned values have their own case so that those above the signed 64-bit maximum keep their
    // value.
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(value.template get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return float_text(value.template get<double>());
    case nlohmann::json::value_t::boolean:
      return value.template get<bool>() ? "True" : "False";
    case nlohmann::json::value_t::null:
      return "None";
    default:
      return compact_json_text(value);
  }
}

template <class J>
bool truthy(const J& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return false;
    case nlohmann::json::value_t::boolean:
      return value.template get<bool>();
    case nlohmann::json::value_t::number_integer:
      return value.template get<std::int64_t>() != 0;
    case nlohmann::json::value_t::number_unsigned:
      return value.template get<std::uint64_t>() != 0;
    case nlohmann::json::value_t::number_float:
      // NaN compares unequal to zero and so counts as true; -0.0 counts as false.
      return value.template get<double>() != 0;
    case nlohmann::json::value_t::string:
      // Reads the string by reference, so testing a long text copies nothing.
      return !value.template get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      return !value.empty();
    default:
      return true;
  }
}

}  // namespace

std::string value_text(const nlohmann::json& value) { return text_of_value(value); }
std::string value_text(const nlohmann::ordered_json& value) { return text_of_value(value); }
bool json_truthy(const nlohmann::json& value) { return truthy(value); }
bool json_truthy(const nlohmann::ordered_json& value) { return truthy(value); }

}  // namespace zelvor
