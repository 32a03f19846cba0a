#pragma once
// JSON that comes from outside the program (page requests, data.json, places.json, running.json, the web
// service's replies, the worker's command lines) is read here, with a cap on nesting. The reader itself
// keeps its own stack on the heap, but what comes after it does not: copying, comparing and writing a value
// recurse once per level, so ~48,000 nested arrays overflow a thread's stack (1 MB on Windows). No format
// of ours nests deeper than five levels.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace zelvor {

inline constexpr std::size_t JSON_DEPTH_LIMIT = 64;

// Outside JSON that nests deeper than JSON_DEPTH_LIMIT arrays and objects (a ValueError).
class JsonTooDeep : public Error {
 public:
  JsonTooDeep();
};

// The value of a whole JSON text. Fails with nlohmann::json::parse_error for text that is not JSON (the
// same failures and texts as nlohmann::json::parse) and with JsonTooDeep for nesting beyond the cap.
nlohmann::json parse_outside_json(std::string_view text);
nlohmann::ordered_json parse_outside_ordered_json(std::string_view text);

// The same without failures: none for text that is not JSON or nests too deeply.
std::optional<nlohmann::json> try_parse_outside_json(std::string_view text);
std::optional<nlohmann::ordered_json> try_parse_outside_ordered_json(std::string_view text);

// The sentence of a failure without nlohmann's "[json.exception.type_error.302] " in front: the user needs
// only the rest. Other failures' texts as they are.
std::string json_error_text(const std::exception& e);

}  // namespace zelvor
