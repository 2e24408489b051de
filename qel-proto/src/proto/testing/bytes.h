// Test support: bytes to write and to check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qel::testing {

inline std::span<const std::byte> bytes(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// `len` bytes that differ with `seq` and with their place: a copy that
// comes back misplaced or mixed with another one's does not match.
inline std::vector<std::byte> patterned(std::uint64_t seq, std::size_t len) {
  std::vector<std::byte> v(len);
  for (std::size_t i = 0; i < len; ++i) v[i] = static_cast<std::byte>((seq * 31 + i) & 0xff);
  return v;
}

}  // namespace qel::testing
