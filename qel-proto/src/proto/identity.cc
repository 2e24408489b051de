/*
 * Handles Ed25519 identities. Public keys are admitted from raw bytes only after a
 * canonical-encoding check, and secret keys hold a seed from which the public key is derived once.
 * The secret seed is wiped on destruction and after a move, and every temporary copy of secret
 * bytes made here is zeroed after use. Hex helpers render bytes as lowercase text.
 */
#include "proto/identity.h"

#include <sodium.h>

#include <cstring>

#include <fmt/format.h>

#include "proto/error.h"
#include "proto/sodium.h"

namespace qel::identity {

namespace {

// (0, 1), the neutral element, in its canonical encoding.
constexpr std::array<std::uint8_t, KEY_LEN> kIdentityPoint = {1};

}  // namespace

// For BadLength, with expected_ 32 and got_ 31, the text is "bad length: expected 32 bytes, got
// 31".
std::string IdentityError::text() const {
  switch (kind_) {
    case Kind::InvalidHex: return "invalid hex";
    case Kind::BadLength: return fmt::format("bad length: expected {} bytes, got {}", expected_, got_);
    case Kind::InvalidPublicKey: return "invalid ed25519 public key";
  }
  // Reached only for a kind outside the listed enumerators.
  return "invalid ed25519 public key";
}

// The moved-from key keeps its public key, but its seed is zeroed, so only one object holds the
// secret.
SecretKey::SecretKey(SecretKey&& other) noexcept : seed_(other.seed_), public_(other.public_) {
  sodium_memzero(other.seed_.data(), other.seed_.size());
}

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  if (this != &other) {
    seed_ = other.seed_;
    public_ = other.public_;
    sodium_memzero(other.seed_.data(), other.seed_.size());
  }
  return *this;
}

// Zeroes the seed even for a moved-from key, whose seed is already zero.
SecretKey::~SecretKey() { sodium_memzero(seed_.data(), seed_.size()); }

const std::array<std::uint8_t, KEY_LEN>& public_key_bytes(const PublicKey& key) { return key.bytes(); }

std::string public_key_hex(const PublicKey& key) { return hex_lower(key.bytes()); }

std::expected<PublicKey, IdentityError> public_key_from_bytes(std::span<const std::uint8_t, KEY_LEN> bytes) {
  sodium::ensure_ready();
  // crypto_core_ed25519_is_valid_point is stricter than RFC 8032 (it refuses
  // small-order and mixed-order points). Adding the neutral element decodes
  // leniently (failing only when x has no root) and re-encodes canonically;
  // the re-encoding equals the input exactly when RFC 8032 accepts it.
  std::array<std::uint8_t, KEY_LEN> sum{};
  // Refused in two cases: when decoding fails, and when the re-encoded sum differs from the input
  // by any byte.
  if (crypto_core_ed25519_add(sum.data(), bytes.data(), kIdentityPoint.data()) != 0 ||
      std::memcmp(sum.data(), bytes.data(), KEY_LEN) != 0) {
    return std::unexpected(IdentityError::invalid_public_key());
  }
  // PublicKey's bytes are written only here and in secret_key_from_bytes, after a check or a
  // derivation.
  PublicKey key;
  std::memcpy(key.bytes_.data(), bytes.data(), KEY_LEN);
  return key;
}

SecretKey generate_secret_key() {
  sodium::ensure_ready();
  std::array<std::uint8_t, KEY_LEN> seed{};
  randombytes_buf(seed.data(), seed.size());  // aborts inside libsodium if the source fails
  SecretKey key = secret_key_from_bytes(seed);
  // The local seed was copied into the key, so this copy is wiped before returning.
  sodium_memzero(seed.data(), seed.size());
  return key;
}

SecretKey secret_key_from_bytes(std::span<const std::uint8_t, KEY_LEN> seed) {
  sodium::ensure_ready();
  SecretKey key;
  std::memcpy(key.seed_.data(), seed.data(), KEY_LEN);
  std::array<std::uint8_t, crypto_sign_ed25519_SECRETKEYBYTES> expanded{};
  // Only the public half is kept; the expanded secret key is discarded and zeroed below, and the
  // seed alone stands for the secret.
  if (crypto_sign_ed25519_seed_keypair(key.public_.bytes_.data(), expanded.data(), key.seed_.data()) != 0) {
    fatal("ed25519 key derivation failed");
  }
  sodium_memzero(expanded.data(), expanded.size());
  return key;
}

const PublicKey& public_key_of(const SecretKey& key) { return key.public_; }

// Returns the seed by value, so the caller's copy is not wiped by SecretKey's destructor and must
// be cleared by the caller.
std::array<std::uint8_t, KEY_LEN> secret_key_bytes(const SecretKey& key) { return key.seed_; }

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // Each byte yields two digits, high nibble first; for example 0xA3 becomes "a3".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string hex_lower(std::span<const std::byte> bytes) {
  // std::byte and std::uint8_t have the same size, so the view covers the same bytes and yields
  // the same text.
  return hex_lower(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace qel::identity
