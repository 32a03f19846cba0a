// The POSIX halves of the prerequisite code. There is no elevation prompt here: the actions that would need
// one say that they are for Windows before they get this far.
#include <fcntl.h>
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

std::string console_text_to_utf8(const std::string& bytes) { return bytes; }

std::optional<std::uint32_t> elevate_and_wait(const std::filesystem::path&, const std::string&,
                                              std::chrono::seconds) {
  return std::nullopt;
}

}  // namespace zelvor::windows_setup
