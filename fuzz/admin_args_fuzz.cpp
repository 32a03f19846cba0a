// The elevated task's argument: connection names (any text a user may give an adapter) go through the
// encoded argument, the command line of the elevated copy, its decoding, and the PowerShell literals of the
// script; each comes back unchanged. Any argument at all decodes without harm to at most 20 names.
//
// Input: names separated by NUL bytes; the whole input is also tried as an argument as it stands.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/windows_setup/admin_task.h"
#include "app/windows_setup/powershell.h"
#include "platform/win_command.h"
#include "tests/fakes/lib/windows_command_line.h"

using namespace zelvor::windows_setup;
using zelvor::testing::split_like_windows;

namespace {

bool is_quote(char32_t c) { return c == U'\'' || (c >= 0x2018 && c <= 0x201B); }

// A PowerShell single-quoted literal at the start of `text` (a doubled quote character is read once, a
// single one ends it); advances past it. None when `text` does not start with one.
std::optional<std::string> read_literal(std::string_view& text) {
  auto points = utf8_code_points(text);
  if (!points || points->empty() || !is_quote((*points)[0])) return std::nullopt;
  std::string out;
  std::size_t used = utf8_of((*points)[0]).size();
  for (std::size_t i = 1; i < points->size(); ++i) {
    char32_t c = (*points)[i];
    used += utf8_of(c).size();
    if (is_quote(c)) {
      if (i + 1 < points->size() && is_quote((*points)[i + 1])) {
        out += utf8_of(c);
        used += utf8_of((*points)[i + 1]).size();
        ++i;
        continue;
      }
      text.remove_prefix(used);
      return out;
    }
    out += utf8_of(c);
  }
  return std::nullopt;
}

// The names of a network script, read back through its literals.
std::optional<std::vector<std::string>> script_names(std::string_view script) {
  const std::string_view start = "$p = @(NetConnection\\Get-NetConnectionProfile)",
                         head = "; $p | Where-Object { $_.InterfaceAlias -eq ",
                         tail = " } | NetConnection\\Set-NetConnectionProfile -NetworkCategory Private";
  std::vector<std::string> names;
  if (script.empty()) return names;
  if (script.substr(0, start.size()) != start) return std::nullopt;
  script.remove_prefix(start.size());
  while (!script.empty()) {
    if (script.substr(0, head.size()) != head) return std::nullopt;
    script.remove_prefix(head.size());
    auto name = read_literal(script);
    if (!name || script.substr(0, tail.size()) != tail) return std::nullopt;
    script.remove_prefix(tail.size());
    names.push_back(*name);
  }
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);

  // Any argument: at most 20 names, and what it gives encodes to an argument that gives the same again.
  if (auto names = decode_names(input)) {
    if (names->size() > MAX_NETWORK_NAMES) __builtin_trap();
    if (decode_names(encode_names(*names)) != names) __builtin_trap();
  }

  std::vector<std::string> names;
  for (std::size_t start = 0; start <= input.size();) {
    std::size_t end = input.find('\0', start);
    if (end == std::string::npos) end = input.size();
    names.push_back(input.substr(start, end - start));
    start = end + 1;
  }

  // Every argument comes back from the command line as given (names hold no NUL: it ends a wide string).
  std::vector<std::string> args{"--admin-task", "network-private"};
  args.insert(args.end(), names.begin(), names.end());
  if (split_like_windows(parameter_line(args)) != args) __builtin_trap();

  // Names as the system gives them are UTF-8: they come back through the whole road.
  for (const auto& n : names)
    if (!utf8_code_points(n)) return 0;
  std::string argument = encode_names(names);
  auto line = split_like_windows(parameter_line({"--admin-task", "network-private", argument}));
  if (line.size() != 3 || line[2] != argument) __builtin_trap();
  auto decoded = decode_names(line[2]);
  std::vector<std::string> kept(
      names.begin(), names.begin() + static_cast<std::ptrdiff_t>(std::min(names.size(), MAX_NETWORK_NAMES)));
  if (!decoded || *decoded != kept) __builtin_trap();
  for (const auto& n : kept) {
    std::string quoted = ps_quote(n);
    std::string_view rest = quoted;
    auto back = read_literal(rest);
    if (!back || *back != n || !rest.empty()) __builtin_trap();
  }
  if (script_names(network_script(*decoded)) != kept) __builtin_trap();
  return 0;
}
