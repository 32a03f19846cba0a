// The POSIX halves of the prerequisite code. There is no elevation prompt here: the actions that would need
// one say that they are for Windows before they get this far.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/windows_setup/pc.h"
#include "platform/error.h"

namespace zelvor::windows_setup {

std::optional<std::string> env_value(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::FILE* open_new_file(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    int e = errno;
    Kind kind = e == EEXIST ? Kind::FileExistsError : e == ENOENT ? Kind::FileNotFoundError : Kind::OSError;
    throw Error(kind, std::strerror(e) + (": '" + file.string() + "'"));
  }
  std::FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    int e = errno;
    ::close(fd);
    throw Error(Kind::OSError, std::strerror(e));
  }
  return f;
}

bool admin_only_folder(const std::filesystem::path& folder) {
  // There is no elevation here: the roles run as the user who started them, or as root.
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool admin_owned(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

HeldFile hold_file(const std::filesystem::path& file) {
  // POSIX has no locks that keep other writers out; the folder's owner alone can write there.
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return HeldFile(new int(fd), [](void* p) {
    int* fd = static_cast<int*>(p);
    ::close(*fd);
    delete fd;
  });
}

Signature file_signature(const std::filesystem::path&) { return {"NotSigned", ""}; }

std::string console_text_to_utf8(const std::string& bytes) { return bytes; }

std::optional<std::uint32_t> elevate_and_wait(const std::filesystem::path&, const std::string&,
                                              std::chrono::seconds) {
  return std::nullopt;
}

}  // namespace zelvor::windows_setup
