#pragma once
// The elevated task process: the few jobs that need administrator rights run in a second copy of the
// program, started through the system's elevation prompt with "--admin-task", a job name from a fixed list
// and at most one argument. The elevated copy builds every command it runs itself.
//
// Exit codes of "zelvor --admin-task NAME [ARG]":
//   0  "repair-apple" ended with Apple's device service running; "network-private" handed its script to
//      PowerShell (whether or not PowerShell started or succeeded)
//   1  "repair-apple" ended without the service running
//   2  no job name, a name that is not a job, "network-private" without its argument, or an argument that
//      cannot be decoded
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/windows_setup/pc.h"

namespace zelvor::windows_setup {

// The only job names that start an elevated process, in this order.
inline constexpr std::array<const char*, 2> ADMIN_TASKS = {"repair-apple", "network-private"};
bool is_admin_task(const std::string& name);

// At most this many connection names reach PowerShell; more are dropped without a message.
inline constexpr std::size_t MAX_NETWORK_NAMES = 20;

// The parameter line of the elevated copy: the arguments joined by blanks, each written so that the
// Microsoft C runtime's command-line parser gives it back unchanged.
std::string parameter_line(const std::vector<std::string>& args);

// Runs job `name` elevated with its further arguments and waits up to `wait`. None when `name` is not a job
// (no prompt, no process) or the system did not start the copy (the user said No); otherwise its exit code,
// 259 when the job outlasted the wait (it goes on unobserved).
std::optional<std::uint32_t> run_admin_task(const Pc& pc, const std::string& name,
                                            const std::vector<std::string>& arguments = {},
                                            std::chrono::seconds wait = std::chrono::seconds(900));

// The argument of "network-private": the names as a JSON array (non-ASCII as \u escapes), in UTF-8, in
// standard Base64: plain ASCII on the command line.
std::string encode_names(const std::vector<std::string>& names);
// The reverse, leniently: the first 20 items of the JSON value, each as text. None when the Base64, the
// UTF-8 or the JSON is bad, or the value has no items (a number, true, null).
std::optional<std::vector<std::string>> decode_names(const std::string& argument);
// The connection profiles, then for each name the profiles whose alias is exactly that name (no wildcards)
// piped to Set-NetConnectionProfile; the empty text for no names.
std::string network_script(const std::vector<std::string>& names);
// The script line that loads the NetConnection module from the system folder, or ends the script.
std::string network_module_import(const Pc& pc);

// The elevated process's job: `args` are the arguments after "--admin-task", the job name first. Gives the
// exit code.
int admin_task_main(const Pc& pc, const std::vector<std::string>& args);

}  // namespace zelvor::windows_setup
