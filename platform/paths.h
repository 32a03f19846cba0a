#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zelvor::platform {

// A path from UTF-8 text, and its UTF-8 text. A std::string given to std::filesystem::path (and its
// string()) is in the ANSI code page on Windows, which loses every letter outside it (a user folder named
// "José"); these go through UTF-16 there and change nothing elsewhere.
inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
inline std::string path_to_utf8(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The program's own executable, from the operating system (never argument 0 resolved against the
// current folder, which could name another file).
std::filesystem::path executable_path();
// The user's home folder (HOME on POSIX, USERPROFILE on Windows).
std::filesystem::path home_folder();
// The program's data folder: ".brimsel" in the user's home folder (not created here).
inline std::filesystem::path data_folder() { return home_folder() / ".brimsel"; }
// Folders of the operating system as the system itself names them, never from environment variables (an
// elevated process gets its environment from the user's profile, which the user can change):
// the machine-wide program data folder (ProgramData on Windows, /var/lib on POSIX),
std::filesystem::path program_data_folder();
// the folder of the system's programs (System32 on Windows, /usr/bin on POSIX),
std::filesystem::path system_folder();
// the Windows folder (/ on POSIX),
std::filesystem::path windows_folder();
// and the 64-bit Program Files folder (none on POSIX: the empty path).
std::filesystem::path program_files_folder();
// A stable identifier of this PC (MachineGuid on Windows, /etc/machine-id on Linux); empty when unknown.
std::string machine_id();

// Replaces `target` with `source` in one step (rename over an existing file).
void replace_file(const std::filesystem::path& source, const std::filesystem::path& target);

// The whole of `path` when it is a regular file (symbolic links followed) that can be read; none otherwise
// (missing, a folder, a named pipe, a device, no access). Never waits for a writer: a pipe is opened
// without blocking and refused before anything is read.
std::optional<std::string> read_regular_file(const std::filesystem::path& path);

// The file `path` names once symbolic links are followed (a link's missing target included); `path`
// itself when it is no link or cannot be resolved.
std::filesystem::path follow_links(const std::filesystem::path& path);

// Writes `bytes` to `path` (created or emptied first) and has them on the disk before it returns (fsync;
// FlushFileBuffers on Windows), so that a rename that follows never publishes an empty or half-written file
// after a power loss. Fails with std::system_error carrying the system's error, also when `path` is no
// regular file (a pipe, a device or a symbolic link is neither waited on nor written through).
void write_file_synced(const std::filesystem::path& path, std::string_view bytes);
// Has the entries of `folder` (a rename just made in it) on the disk. Best effort: some file systems cannot
// sync a folder, and the rename itself has already happened. Nothing to do on Windows, where the rename is
// written through.
void sync_folder(const std::filesystem::path& folder);

}  // namespace zelvor::platform
