// Hashing helpers of the daemon: SHA-256 in lowercase hex. Owns nothing else.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qel::release {

// Two characters per byte from "0123456789abcdef", high nibble first.
[[nodiscard]] std::string hex_lower(std::span<const std::uint8_t> bytes);
// SHA-256 (FIPS 180-4) of the bytes as 64 lowercase hex characters.
[[nodiscard]] std::string sha256_hex(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

}  // namespace qel::release
