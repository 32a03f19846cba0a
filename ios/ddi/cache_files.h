#pragma once
// The disk-image cache's file handling, shared by the classic and the personalised mount.
#include <filesystem>
#include <optional>
#include <string>

#include "ios/io/io.h"

namespace zelvor::ios::ddi {

// The whole file, or none when it is not a regular file.
std::optional<io::Bytes> read_cache_file(const std::filesystem::path& p);
// Writes through "<name>.tmp" and one rename, so a cut write never leaves a half file in the cache.
void write_cache_file(const std::filesystem::path& p, const io::Bytes& b);
// Plain http is accepted only for addresses on this machine (tests' fake servers).
bool loopback_http(const std::string& url);

}  // namespace zelvor::ios::ddi
