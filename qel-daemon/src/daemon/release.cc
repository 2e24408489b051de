/*
 * Hashes bytes with libsodium's SHA-256 into a fixed 32-byte buffer and hex-encodes it through the
 * identity module's encoder; the string_view overload reinterprets the characters as bytes.
 */
#include "daemon/release.h"

#include <sodium.h>

#include <array>

#include "proto/identity.h"

namespace qel::release {

std::string hex_lower(std::span<const std::uint8_t> bytes) { return identity::hex_lower(bytes); }

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
  return hex_lower(digest);
}

std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace qel::release
