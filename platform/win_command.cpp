#include "platform/win_command.h"

#include <algorithm>
#include <cctype>

namespace zelvor::platform::win {

std::string quote_argument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Each backslash before a quote is doubled, and one more escapes the quote itself.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Backslashes before the closing quote are doubled so that they do not escape it.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string command_line(const std::vector<std::string>& argv) {
  std::string out;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i == 0) {
      const std::string& program = argv[0];
      bool wrap = program.empty() || program.find_first_of(" \t") != std::string::npos;
      out += wrap ? "\"" + program + "\"" : program;
    } else {
      out += ' ';
      out += quote_argument(argv[i]);
    }
  }
  return out;
}

namespace {

std::string upper(const std::string& s) {
  std::string u = s;
  std::transform(u.begin(), u.end(), u.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return u;
}

std::string name_of(const std::string& entry) {
  // A leading "=" belongs to the name ("=C:=C:\\work").
  size_t eq = entry.find('=', entry.empty() || entry[0] != '=' ? 0 : 1);
  return eq == std::string::npos ? entry : entry.substr(0, eq);
}

}  // namespace

std::vector<std::string> environment(const std::vector<std::string>& inherited,
                                     const std::map<std::string, std::string>& set,
                                     const std::vector<std::string>& remove) {
  // Upper-cased name -> entry; the first spelling of a name wins, as Windows keeps only one.
  std::map<std::string, std::string> by_name;
  for (const auto& entry : inherited) {
    if (entry.find('=', 1) == std::string::npos) continue;
    by_name.emplace(upper(name_of(entry)), entry);
  }
  for (const auto& name : remove) by_name.erase(upper(name));
  for (const auto& [name, value] : set) by_name[upper(name)] = name + "=" + value;
  std::vector<std::string> out;
  out.reserve(by_name.size());
  for (auto& [key, entry] : by_name) out.push_back(std::move(entry));
  return out;
}

}  // namespace zelvor::platform::win
