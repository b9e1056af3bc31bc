// A fresh temporary folder and a whole file read back, for the tests that write files.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <string>

// A new folder under /tmp; /tmp itself (and a failed expectation) where none can be made.
inline std::string temp_folder() {
  char name[] = "/tmp/vesk-kernels-XXXXXX";
  const char* made = mkdtemp(name);
  EXPECT_NE(made, nullptr);
  return made ? made : "/tmp";
}

inline std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
