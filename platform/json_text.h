#pragma once
// JSON text in the one style every saved file and reply uses: plain ASCII (\u escapes, invalid UTF-8
// replaced instead of failing), floats in their shortest round-trip digits written 2.0, 0.0001, 1e-05,
// 1e+16, and separators ", " and ": " (or one member per line with `indent`). nlohmann's own number
// writer switches to exponents at other points (1e+15), so floats are written here.
#include <string>

#include <nlohmann/json.hpp>

namespace zelvor {

// The shortest digits that read back to `value`; non-finite values (never meant to be stored) as null.
std::string number_text(double value);

// indent < 0: one line; otherwise one member or element per line, `indent` blanks per level, lines joined
// by `newline`.
std::string json_text(const nlohmann::ordered_json& value, int indent = -1,
                      const std::string& newline = "\n");
std::string json_text(const nlohmann::json& value, int indent = -1, const std::string& newline = "\n");
// nlohmann's own compact form (dump(-1): "," and ":", UTF-8 kept, invalid bytes replaced), without its
// recursion.
std::string compact_json_text(const nlohmann::json& value);
std::string compact_json_text(const nlohmann::ordered_json& value);

// JSON text written before by json_text on one line, standing in a value: json_text copies it as it is
// (so a large part of a reply that rarely changes is written once). Anything else sees a binary value:
// use it only in values that json_text writes.
nlohmann::ordered_json json_fragment(const std::string& text);

}  // namespace zelvor
