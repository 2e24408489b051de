// Test support: text seen as the bytes a stream writes.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace qel::testing {

inline std::span<const std::byte> bytes(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

}  // namespace qel::testing
