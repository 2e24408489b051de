// Test support: runs a Python snippet with Debian's interpreter (the one
// that sees python3-spake2) and returns what it printed. Hex in, hex out.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "store/testing/scratch.h"

namespace qel::pairing::testing {

inline constexpr const char* kDebianPython = "/usr/bin/python3";

// Runs `script` with the given arguments (hex or plain words: no quoting is
// needed); the output, or nullopt when the interpreter failed.
inline std::optional<std::string> run_python(const std::string& script, const std::vector<std::string>& args) {
  qel::testing::ScratchDir dir;
  const auto path = dir.path() / "peer.py";
  qel::testing::write_all(path, script);
  std::string cmd = std::string(kDebianPython) + " " + path.string();
  for (const auto& a : args) cmd += " '" + a + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

}  // namespace qel::pairing::testing
