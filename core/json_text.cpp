#include "core/json_text.h"

#include "core/text.h"

#include <charconv>
#include <cmath>
#include <string>

namespace zelvor {

std::string number_text(double value) { return std::isfinite(value) ? float_text(value) : "null"; }

namespace {

template <class J>
void write(const J& v, int indent, const std::string& newline, int level, std::string& out) {
  auto line = [&](int lvl) {
    out += newline;
    out.append(static_cast<size_t>(indent) * lvl, ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += indent < 0 ? ", " : ",";
        first = false;
        if (indent >= 0) line(level + 1);
        out += J(it.key()).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
        out += ": ";
        write(it.value(), indent, newline, level + 1, out);
      }
      if (indent >= 0) line(level);
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += indent < 0 ? ", " : ",";
        first = false;
        if (indent >= 0) line(level + 1);
        write(e, indent, newline, level + 1, out);
      }
      if (indent >= 0) line(level);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::number_float:
      out += number_text(v.template get<double>());
      return;
    default:
      out += v.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
      return;
  }
}

}  // namespace

std::string json_text(const nlohmann::ordered_json& value, int indent, const std::string& newline) {
  std::string out;
  write(value, indent, newline, 0, out);
  return out;
}

std::string json_text(const nlohmann::json& value, int indent, const std::string& newline) {
  std::string out;
  write(value, indent, newline, 0, out);
  return out;
}

}  // namespace zelvor
