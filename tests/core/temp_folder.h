/*
 * Gives a test its own folder, owned by one TempFolder object, and helpers that read or write a
 * whole file; paths built from the object are good only while it lives.
 */
#pragma once
// A fresh folder under the system's temporary folder, removed again at the end of the test.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "tests/fakes/lib/os.h"

class TempFolder {
 public:
  TempFolder() : path_(zelvor::testing::make_temp_folder("zelvor-core")) {}
  ~TempFolder() {
    // Passing an error code keeps a file system failure from throwing out of the destructor, which
    // would end the program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the folder while the other object still uses it.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string read_text(const std::filesystem::path& p) {
  // Binary mode keeps line ends as stored; a file that cannot be opened reads as empty text.
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}
