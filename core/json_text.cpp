#include "core/json_text.h"

#include "core/text.h"

#include <charconv>
#include <cmath>
#include <string>
#include <vector>

namespace zelvor {

std::string number_text(double value) { return std::isfinite(value) ? float_text(value) : "null"; }

namespace {

struct Style {
  int indent;                  // < 0: one line
  const std::string* newline;  // between lines when indent >= 0
  const char* item_separator;  // between members on one line
  const char* key_separator;
  bool ascii;        // \u escapes for everything outside ASCII
  bool own_numbers;  // floats in number_text's digits rather than nlohmann's
};

// Written with a stack of its own rather than by recursion: a value may nest deeply, and a thread's stack
// is small (1 MB on Windows).
template <class J>
void write(const J& root, const Style& style, std::string& out) {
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
  // Writes a scalar or an empty container whole; opens any other container.
  auto start = [&](const J& v) {
    if (v.is_structured()) {
      if (v.empty()) {
        out += v.is_object() ? "{}" : "[]";
        return;
      }
      out += v.is_object() ? '{' : '[';
      open.push_back(Frame{&v, v.cbegin(), true});
      return;
    }
    if (v.is_number_float() && style.own_numbers) {
      out += number_text(v.template get<double>());
      return;
    }
    out += v.dump(-1, ' ', style.ascii, nlohmann::json::error_handler_t::replace);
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
      out += J(it.key()).dump(-1, ' ', style.ascii, nlohmann::json::error_handler_t::replace);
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

std::string compact_json_text(const nlohmann::json& value) { return compact(value); }
std::string compact_json_text(const nlohmann::ordered_json& value) { return compact(value); }

}  // namespace zelvor
