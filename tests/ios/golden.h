/*
 * Loads a known-answer file as raw bytes; a file that cannot be opened records a test failure and
 * yields an empty vector.
 */
#pragma once
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Known-answer bytes written by tests/ios/golden/make_golden.py.
inline std::vector<std::uint8_t> golden(const std::string& name) {
  std::ifstream in(std::string(ZELVOR_SOURCE_DIR) + "/tests/ios/golden/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
