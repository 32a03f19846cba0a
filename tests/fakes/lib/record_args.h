#pragma once
// What the record_args stand-in wrote to ZELVOR_RECORD_FILE: one line a run, each its arguments as a
// JSON array.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvor::testing {

// The runs recorded so far (none while the file does not exist).
inline std::vector<nlohmann::json> recorded_runs(const std::filesystem::path& file) {
  std::vector<nlohmann::json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

// Waits until `n` runs are recorded or `limit` has passed; the runs recorded by then.
inline std::vector<nlohmann::json> wait_recorded_runs(const std::filesystem::path& file, std::size_t n,
                                                      std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto runs = recorded_runs(file);
    if (runs.size() >= n || std::chrono::steady_clock::now() >= end) return runs;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace zelvor::testing
