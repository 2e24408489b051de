// What every fuzz target shares: the libFuzzer entry point it defines, and
// the check that stops the run on a broken contract (abort, so any fuzzer
// engine or a sanitizer sees it as a crash).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace qel::fuzz {

[[noreturn]] inline void broken(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz contract broken at %s:%d: %s\n", file, line, what);
  std::abort();
}

// Inputs the decoder accepted, for the driver's summary: a target whose
// mutants are almost all refused is not testing much.
inline std::size_t& accepted() {
  static std::size_t n = 0;
  return n;
}

// Called from a catch-all: stops the run naming what escaped.
[[noreturn]] inline void escaped() {
  try {
    throw;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fuzz contract broken: an exception escaped: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "fuzz contract broken: an exception escaped\n");
  }
  std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace qel::fuzz

// Checked in every build type (assert() is gone under NDEBUG).
#define FUZZ_CHECK(cond)                                        \
  do {                                                          \
    if (!(cond)) ::qel::fuzz::broken(#cond, __FILE__, __LINE__); \
  } while (0)
