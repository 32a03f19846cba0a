/*
 * Parses JSON while counting the containers that are open, so nesting past the cap stops the parse
 * instead of being built. nlohmann's parser reports each event to a wrapper, which checks the
 * depth and passes the event on to the library's DOM builder. The throwing functions and those
 * returning an optional share this path; the latter turn a parse failure or excess depth into an
 * empty result.
 */
#include "platform/outside_json.h"

namespace zelvor {

JsonTooDeep::JsonTooDeep()
    : Error(Kind::ValueError,
            "The JSON text nests deeper than " + std::to_string(JSON_DEPTH_LIMIT) + " levels.") {}

namespace {

// nlohmann's own DOM builder with a depth count in front: parsing stops at the first container past the cap.
template <class J>
class DepthCapped {
 public:
  // The builder fills `root` in place, so it must outlive this object; `true` makes the builder
  // throw on parse errors.
  explicit DepthCapped(J& root) : dom_(root, true) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(typename J::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(typename J::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(typename J::number_float_t v, const typename J::string_t& s) {
    return dom_.number_float(v, s);
  }
  bool string(typename J::string_t& v) { return dom_.string(v); }
  bool binary(typename J::binary_t& v) { return dom_.binary(v); }
  // The depth check runs first, so a refused container never reaches the builder.
  bool start_object(std::size_t n) { return open() && dom_.start_object(n); }
  bool key(typename J::string_t& v) { return dom_.key(v); }
  bool end_object() {
    // The parser reports an end only after an accepted start, so the unsigned count cannot drop
    // below zero.
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return open() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& e) {
    return dom_.parse_error(position, token, e);  // throws it
  }

  bool too_deep() const { return too_deep_; }

 private:
  bool open() {
    // Counts the container being opened: the 64th level passes, the 65th sets the flag, and the
    // false result makes the parser stop.
    if (++depth_ > JSON_DEPTH_LIMIT) {
      too_deep_ = true;
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<J> dom_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
};

template <class J>
J parse_capped(std::string_view text) {
  J result;
  DepthCapped<J> sax(result);
  bool whole = J::sax_parse(text.begin(), text.end(), &sax);
  // The flag tells a stop at the cap from other outcomes; the partly built value is discarded.
  if (sax.too_deep()) throw JsonTooDeep();
  // Every other failure has thrown its parse_error already.
  if (!whole) throw JsonTooDeep();
  return result;
}

template <class J>
std::optional<J> try_parse_capped(std::string_view text) {
  // One handler serves both value types because they share nlohmann's exception class; exceptions
  // of other kinds still pass through.
  try {
    return parse_capped<J>(text);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  } catch (const JsonTooDeep&) {
    return std::nullopt;
  }
}

}  // namespace

nlohmann::json parse_outside_json(std::string_view text) { return parse_capped<nlohmann::json>(text); }
nlohmann::ordered_json parse_outside_ordered_json(std::string_view text) {
  return parse_capped<nlohmann::ordered_json>(text);
}
std::optional<nlohmann::json> try_parse_outside_json(std::string_view text) {
  return try_parse_capped<nlohmann::json>(text);
}
std::optional<nlohmann::ordered_json> try_parse_outside_ordered_json(std::string_view text) {
  return try_parse_capped<nlohmann::ordered_json>(text);
}

std::string json_error_text(const std::exception& e) {
  std::string t = e.what();
  if (!t.empty() && t[0] == '[') {
    // Cuts after the first "] ", so later brackets in the message stay; without that ending the
    // text is returned whole.
    auto end = t.find("] ");
    if (end != std::string::npos) t = t.substr(end + 2);
  }
  return t;
}

}  // namespace zelvor
