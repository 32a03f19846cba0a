#pragma once
#include <string>
#include <vector>

namespace zelvor::platform {

// The process's command line as UTF-8 texts, program path first. On Windows `argv` is in the ANSI code page
// and loses what it cannot show (a user folder with other letters), so the wide command line is read instead.
std::vector<std::string> command_line_arguments(int argc, char** argv);

}  // namespace zelvor::platform
