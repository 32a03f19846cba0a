#include "core/json_text.h"

#include <charconv>
#include <cmath>
#include <string>

namespace zelvor {

std::string number_text(double value) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string out;
  size_t i = 0;
  if (sci[0] == '-') {
    out = "-";
    i = 1;
  }
  size_t e = sci.find('e');
  std::string digits;
  for (size_t k = i; k < e; ++k)
    if (sci[k] != '.') digits += sci[k];
  int exp = std::stoi(sci.substr(e + 1));
  if (exp >= -4 && exp < 16) {
    if (exp >= 0) {
      std::string whole = digits.substr(0, std::min<size_t>(digits.size(), exp + 1));
      whole.append(exp + 1 - whole.size(), '0');
      std::string frac = digits.size() > static_cast<size_t>(exp + 1) ? digits.substr(exp + 1) : "0";
      out += whole + "." + frac;
    } else {
      out += "0." + std::string(-exp - 1, '0') + digits;
    }
  } else {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    std::string ex = std::to_string(std::abs(exp));
    if (ex.size() < 2) ex = "0" + ex;
    out += (exp < 0 ? "e-" : "e+") + ex;
  }
  return out;
}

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
