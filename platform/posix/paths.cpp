/*
 * Finds the system's folders, and reads, writes and replaces files with attention to what a path
 * really names. Reading reports failure as nullopt and syncing a folder ignores it, whereas
 * writing and replacing throw. For a replacement that survives a power loss, the new content goes
 * through write_file_synced first, then replace_file, then sync_folder on the parent.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "platform/error.h"
#include "platform/paths.h"

namespace zelvor::platform {

std::filesystem::path executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return p;
  throw Error(Kind::OSError, "Cannot find the program's own executable.");
}

std::filesystem::path home_folder() {
  // An empty HOME counts as unset and falls through to the user database.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::filesystem::path program_data_folder() { return "/var/lib"; }
std::filesystem::path system_folder() { return "/usr/bin"; }
std::filesystem::path windows_folder() { return "/"; }
std::filesystem::path program_files_folder() { return {}; }

std::string machine_id() {
  for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(file);
    std::string id;
    if (in && std::getline(in, id) && !id.empty()) return id;
  }
  return "";
}

// rename swaps the name in one step, but throws when the two paths lie on different file systems.
void replace_file(const std::filesystem::path& source, const std::filesystem::path& target) {
  std::filesystem::rename(source, target);
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from hanging on a pipe without a writer; fstat then turns away
  // whatever is not a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // Set before the first read, so an empty file gives an empty string rather than nullopt.
    out.emplace();
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // A failed read drops the part already gathered.
        out.reset();
        break;
      }
      if (n == 0) break;
      out->append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

std::filesystem::path follow_links(const std::filesystem::path& path) {
  // Link by link, so that a link whose target does not exist yet still names that target. A loop of
  // links, or one too long, leaves `path`.
  std::filesystem::path at = path;
  for (int hop = 0; hop < 40; ++hop) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(at, ec)) return at;
    auto next = std::filesystem::read_symlink(at, ec);
    if (ec) return path;
    // A relative target counts from the link's own folder: /a/b/link pointing to ../c gives /a/c.
    at = next.is_absolute() ? next : (at.parent_path() / next).lexically_normal();
  }
  return path;
}

void write_file_synced(const std::filesystem::path& path, std::string_view bytes) {
  // Without blocking (a pipe with no reader fails at once) and never through a link.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw std::system_error(EINVAL, std::generic_category(), path.string() + " is not a regular file");
  }
  // The error number is taken by value because close may change errno.
  auto fail = [&](int err) {
    ::close(fd);
    throw std::system_error(err, std::generic_category(), path.string());
  };
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  while (::fsync(fd) != 0)
    if (errno != EINTR) fail(errno);
  // On Linux the descriptor is gone even after EINTR, so close is not repeated.
  if (::close(fd) != 0 && errno != EINTR)
    throw std::system_error(errno, std::generic_category(), path.string());
}

void sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  while (::fsync(fd) != 0 && errno == EINTR) {
  }
  ::close(fd);
}

}  // namespace zelvor::platform
