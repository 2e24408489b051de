// Ed25519 key types and their byte and hex forms. Owns: validation of a
// public key (RFC 8032 point decoding), key derivation from a 32-byte seed,
// wiping of secret bytes. Does not own: signing, storage of keys, or any use
// of them (seed proof, pairing, rendezvous).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace qel::identity {

inline constexpr std::size_t KEY_LEN = 32;  // bytes, public key and secret seed alike

class IdentityError {
 public:
  enum class Kind { InvalidHex, BadLength, InvalidPublicKey };

  static IdentityError invalid_hex() { return IdentityError(Kind::InvalidHex, 0, 0); }
  static IdentityError bad_length(std::size_t expected, std::size_t got) {
    return IdentityError(Kind::BadLength, expected, got);
  }
  static IdentityError invalid_public_key() { return IdentityError(Kind::InvalidPublicKey, 0, 0); }

  Kind kind() const { return kind_; }
  std::size_t expected() const { return expected_; }
  std::size_t got() const { return got_; }
  // The display text: "invalid hex", "bad length: expected 32 bytes, got 31", ...
  std::string text() const;

  bool operator==(const IdentityError&) const = default;

 private:
  IdentityError(Kind k, std::size_t e, std::size_t g) : kind_(k), expected_(e), got_(g) {}
  Kind kind_;
  std::size_t expected_;
  std::size_t got_;
};

class SecretKey;
SecretKey secret_key_from_bytes(std::span<const std::uint8_t, KEY_LEN> seed);

// A public key whose 32 bytes are known to decode to a curve point. The
// encoding is the only state kept: every use needs the bytes, and libsodium
// decodes again where it needs the point.
class PublicKey {
 public:
  const std::array<std::uint8_t, KEY_LEN>& bytes() const { return bytes_; }
  bool operator==(const PublicKey&) const = default;

 private:
  friend std::expected<PublicKey, IdentityError> public_key_from_bytes(
      std::span<const std::uint8_t, KEY_LEN> bytes);
  friend SecretKey secret_key_from_bytes(std::span<const std::uint8_t, KEY_LEN> seed);
  friend class SecretKey;
  PublicKey() = default;
  std::array<std::uint8_t, KEY_LEN> bytes_{};
};

// An Ed25519 secret seed (RFC 8032 private key) and its public key. Move-only;
// the seed is overwritten with zeros when the key is released or moved from.
class SecretKey {
 public:
  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&& other) noexcept;
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  ~SecretKey();

 private:
  friend SecretKey secret_key_from_bytes(std::span<const std::uint8_t, KEY_LEN> seed);
  friend const PublicKey& public_key_of(const SecretKey& key);
  friend std::array<std::uint8_t, KEY_LEN> secret_key_bytes(const SecretKey& key);
  SecretKey() = default;
  std::array<std::uint8_t, KEY_LEN> seed_{};
  PublicKey public_{};
};

[[nodiscard]] const std::array<std::uint8_t, KEY_LEN>& public_key_bytes(const PublicKey& key);
// Lowercase hex of the 32 bytes: the one text form of a key everywhere.
[[nodiscard]] std::string public_key_hex(const PublicKey& key);
// Fails (InvalidPublicKey) exactly when RFC 8032 decoding refuses the bytes:
// y >= p, no square root for x, or x = 0 with the sign bit set. Small-order
// and mixed-order points decode.
[[nodiscard]] std::expected<PublicKey, IdentityError> public_key_from_bytes(
    std::span<const std::uint8_t, KEY_LEN> bytes);

// A fresh key from the OS random source; a failing source is fatal.
[[nodiscard]] SecretKey generate_secret_key();
// Every 32-byte seed is a key; the public key is derived as RFC 8032 says.
[[nodiscard]] SecretKey secret_key_from_bytes(std::span<const std::uint8_t, KEY_LEN> seed);
[[nodiscard]] const PublicKey& public_key_of(const SecretKey& key);
[[nodiscard]] std::array<std::uint8_t, KEY_LEN> secret_key_bytes(const SecretKey& key);

// Two characters per byte from "0123456789abcdef", high nibble first.
[[nodiscard]] std::string hex_lower(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string hex_lower(std::span<const std::byte> bytes);

}  // namespace qel::identity
