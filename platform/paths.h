#pragma once
#include <filesystem>
#include <string>

namespace zelvor::platform {

// The program's own executable, from the operating system (never argument 0 resolved against the
// current folder, which could name another file).
std::filesystem::path executable_path();
// The user's home folder (HOME on POSIX, USERPROFILE on Windows).
std::filesystem::path home_folder();
// The machine-wide program data folder (ProgramData on Windows, /var/lib on POSIX).
std::filesystem::path program_data_folder();
// A stable identifier of this PC (MachineGuid on Windows, /etc/machine-id on Linux); empty when unknown.
std::string machine_id();

// Replaces `target` with `source` in one step (rename over an existing file).
void replace_file(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace zelvor::platform
