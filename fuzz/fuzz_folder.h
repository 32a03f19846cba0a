#pragma once
// A private folder for one fuzz target's files: <temporary folder>/zelvor-fuzz/<process id>, made on first
// use. libFuzzer ends a run without running destructors, so each start also removes the folders of
// earlier runs whose process is gone. Targets write nowhere else.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace zelvor::fuzz {

inline const std::filesystem::path& fuzz_folder() {
  static const std::filesystem::path folder = [] {
    namespace fs = std::filesystem;
    const fs::path parent = fs::temp_directory_path() / "zelvor-fuzz";
    std::error_code ec;
    fs::create_directories(parent, ec);
    for (const auto& entry : fs::directory_iterator(parent, ec)) {
      char* end = nullptr;
      std::string name = entry.path().filename().string();
      long pid = std::strtol(name.c_str(), &end, 10);
      if (end && *end == '\0' && pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
        fs::remove_all(entry.path(), ec);
    }
    fs::path mine = parent / std::to_string(::getpid());
    fs::remove_all(mine, ec);
    if (!fs::create_directories(mine, ec)) std::abort();
    return mine;
  }();
  return folder;
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace zelvor::fuzz
