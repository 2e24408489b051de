// Test support for the stores: a private temporary folder, whole-file reads
// and writes, and environment changes that are undone when the test ends
// (they touch this test process only).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "proto/testing/env.h"      // EnvGuard
#include "proto/testing/scratch.h"  // ScratchDir

namespace qel::testing {

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_all(const std::filesystem::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

}  // namespace qel::testing
