#pragma once
// Small text helpers for every layer: number text, white space, code-point counting and values as text.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zelvor {

// number_text (shortest round-trip digits: 48.0, 2.35, 1e-05, 1.5e-05, 1e+16, 0.0, -0.0), and inf, -inf
// and nan for the values a number text never holds.
std::string float_text(double value);

// A whole token read as a decimal number: optional sign, digits with an optional point and fraction,
// optional exponent, or the words inf, infinity and nan (any case). Anything else gives no value.
std::optional<double> read_decimal_token(std::string_view token);

// The text with the ASCII letters A-Z made lower case; every other byte as it is (never the locale's rules).
std::string ascii_lower(std::string_view text);

// White space as the program's text rules count it (ASCII blanks and controls, Unicode spaces and
// separators).
bool is_space_code_point(char32_t c);
// Decodes one code point at text[i]; an invalid byte gives U+FFFD and a length of one.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& length);
// The text without white space at either end (UTF-8 aware; invalid bytes are never white space).
std::string_view strip_space(std::string_view text);
// The text without the given ASCII characters at either end (by default the C locale's white space), for
// text programs write: tool output, protocol lines. The page's text goes through strip_space.
std::string trim_ascii(std::string_view text, std::string_view chars = " \t\n\v\f\r");
// The first `count` code points of a UTF-8 text (invalid bytes count as one each).
std::string cut_code_points(std::string_view text, std::size_t count);
// The number of code points in a UTF-8 text (invalid bytes count as one each).
std::size_t code_point_count(std::string_view text);

// A JSON value as text for the user: a string as it is, a number as its literal (floats by float_text),
// true/false/null as True/False/None, anything else as compact JSON.
std::string value_text(const nlohmann::json& value);
// Truth in the loose sense: false, null, zero, "", [] and {} are false; everything else is true.
bool json_truthy(const nlohmann::json& value);
std::string value_text(const nlohmann::ordered_json& value);
bool json_truthy(const nlohmann::ordered_json& value);

}  // namespace zelvor
