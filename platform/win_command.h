#pragma once
// The pure parts of starting a Windows child, kept portable so they are tested everywhere: the command line
// that CommandLineToArgvW and the C runtime split back into exactly the given arguments, the creation flags
// and the environment block.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zelvor::platform::win {

inline constexpr std::uint32_t CREATE_NO_WINDOW_FLAG = 0x08000000;
inline constexpr std::uint32_t CREATE_NEW_PROCESS_GROUP_FLAG = 0x00000200;

// One argument quoted by the C runtime's rules: left alone when it has no blank, tab, line end or quote and
// is not empty; otherwise wrapped in quotes, with backslashes doubled only where they precede a quote or the
// closing quote.
std::string quote_argument(const std::string& arg);

// The whole command line. The program name (argv[0]) follows simpler rules of its own: quotes only group and
// backslashes are literal, so it is merely wrapped in quotes when it holds a blank or tab or is empty.
std::string command_line(const std::vector<std::string>& argv);

// The caller's creation flags with CREATE_NO_WINDOW added; the caller's own flags stay set.
inline std::uint32_t creation_flags(std::uint32_t caller) { return caller | CREATE_NO_WINDOW_FLAG; }

// The child's environment: `inherited` ("NAME=value" entries, as the system lists them), without the names in
// `remove`, with `set` added or replacing. Names compare without regard to case, as Windows does; the result
// is sorted the way CreateProcess expects (by upper-cased name). Entries whose name starts with "=" (the
// per-drive current folders) are kept.
std::vector<std::string> environment(const std::vector<std::string>& inherited,
                                     const std::map<std::string, std::string>& set,
                                     const std::vector<std::string>& remove);

}  // namespace zelvor::platform::win
