/*
 * Tests the key helpers against fixed answers. It checks the hex and error texts, derivation of
 * the public key from the two seeds in the table, and round trips of random keys through bytes and
 * hex. It also checks that a moved-from key reads back as zeros, and which 32-byte encodings
 * public_key_from_bytes accepts. Each of those encodings is set beside libsodium's own
 * crypto_core_ed25519_is_valid_point, so the two rules can be seen to differ.
 */
#include "proto/identity.h"

#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qel::identity {
namespace {

// Turns 64 hex digits into 32 bytes; the size check is an EXPECT because gtest's ASSERT macros
// only work in functions returning void.
std::array<std::uint8_t, 32> from_hex(const std::string& hex) {
  std::array<std::uint8_t, 32> out{};
  EXPECT_EQ(hex.size(), 64u);
  // Byte i comes from characters 2i and 2i+1 read in base 16, so byte 1 of "00ff..." is "ff",
  // giving 255.
  for (std::size_t i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

TEST(IdentityHex, LowerHexRule) {
  const std::vector<std::uint8_t> two = {0x00, 0xff};
  EXPECT_EQ(hex_lower(two), "00ff");
  // An empty span gives an empty string, not an error.
  EXPECT_EQ(hex_lower(std::span<const std::uint8_t>()), "");
  const std::vector<std::uint8_t> mixed = {0x01, 0xa9, 0x5c};
  EXPECT_EQ(hex_lower(mixed), "01a95c");
}

TEST(IdentityError, DisplayTexts) {
  EXPECT_EQ(IdentityError::invalid_hex().text(), "invalid hex");
  EXPECT_EQ(IdentityError::bad_length(32, 31).text(), "bad length: expected 32 bytes, got 31");
  EXPECT_EQ(IdentityError::invalid_public_key().text(), "invalid ed25519 public key");
}

// RFC 8032 section 7.1, TEST 1 and TEST 2.
TEST(IdentityKeys, Rfc8032Derivation) {
  struct Row { const char* secret; const char* pub; };
  const Row rows[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"},
  };
  // Each row checks both ways: the derived public key, and that secret_key_bytes hands back the
  // very seed the key was built from.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.secret);
    const SecretKey key = secret_key_from_bytes(from_hex(row.secret));
    EXPECT_EQ(public_key_hex(public_key_of(key)), row.pub);
    EXPECT_EQ(hex_lower(secret_key_bytes(key)), row.secret);
  }
}

// Twenty fresh keys: each hex form must be 64 characters from the lowercase alphabet. Parsing the
// public bytes back must give an equal key. Rebuilding from the seed must give the same public
// key, so derivation depends on the seed alone.
TEST(IdentityKeys, RoundTrips) {
  for (int i = 0; i < 20; ++i) {
    const SecretKey key = generate_secret_key();
    const PublicKey& pub = public_key_of(key);
    const std::string hex = public_key_hex(pub);
    ASSERT_EQ(hex.size(), 64u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);

    auto parsed = public_key_from_bytes(public_key_bytes(pub));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, pub);

    const SecretKey again = secret_key_from_bytes(secret_key_bytes(key));
    EXPECT_EQ(public_key_of(again), pub);
  }
}

TEST(IdentityKeys, MoveWipesTheSource) {
  SecretKey a = generate_secret_key();
  const auto seed = secret_key_bytes(a);
  SecretKey b = std::move(a);
  EXPECT_EQ(secret_key_bytes(b), seed);
  EXPECT_EQ(secret_key_bytes(a), (std::array<std::uint8_t, 32>{}));  // NOLINT(bugprone-use-after-move)
}

// The decode rule is RFC 8032's, not libsodium's stricter point check.
TEST(IdentityKeys, DecodeEdgeCases) {
  // decodes is what public_key_from_bytes must answer; sodium_valid is what
  // crypto_core_ed25519_is_valid_point answers. In this table only the base point is accepted by
  // both.
  struct Row { const char* name; const char* hex; bool decodes; bool sodium_valid; };
  const Row rows[] = {
      {"identity (order 1)", "0100000000000000000000000000000000000000000000000000000000000000", true, false},
      {"order 2", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true, false},
      {"order 4", "0000000000000000000000000000000000000000000000000000000000000000", true, false},
      {"order 4, sign set", "0000000000000000000000000000000000000000000000000000000000000080", true, false},
      {"order 8 a", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", true, false},
      {"order 8 a, sign set", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85", true, false},
      {"order 8 b", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", true, false},
      {"order 8 b, sign set", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa", true, false},
      {"base point", "5866666666666666666666666666666666666666666666666666666666666666", true, true},
      {"y = p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, false},
      {"y = p + 1 (reduces to the identity)", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, false},
      {"y = p + 18, sign set", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false, false},
      {"x = 0 with sign, y = 1", "0100000000000000000000000000000000000000000000000000000000000080", false, false},
      {"x = 0 with sign, y = p - 1", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false, false},
      {"no x for y = 2", "0200000000000000000000000000000000000000000000000000000000000000", false, false},
      {"no x for y = 7", "0700000000000000000000000000000000000000000000000000000000000000", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto bytes = from_hex(row.hex);
    auto key = public_key_from_bytes(bytes);
    EXPECT_EQ(key.has_value(), row.decodes);
    // A key that decodes keeps its 32 bytes as given, so its hex equals the input exactly.
    if (key) EXPECT_EQ(public_key_hex(*key), row.hex);
    else EXPECT_EQ(key.error().text(), "invalid ed25519 public key");
    // Pins libsodium's answer too, so the table shows that the two checks disagree on the
    // small-order rows.
    EXPECT_EQ(crypto_core_ed25519_is_valid_point(bytes.data()) == 1, row.sodium_valid);
  }
}

// The small-order rows above really are small-order points: 8P is the identity.
TEST(IdentityKeys, SmallOrderRowsHaveSmallOrder) {
  for (const char* hex : {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                          "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
                          "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"}) {
    SCOPED_TRACE(hex);
    auto p = from_hex(hex);
    // Three doublings in place turn P into 2P, 4P, then 8P; a nonzero return from
    // crypto_core_ed25519_add stops the row.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(crypto_core_ed25519_add(p.data(), p.data(), p.data()), 0);
    // The result must be the encoding of the identity row in the table above.
    EXPECT_EQ(hex_lower(p), "0100000000000000000000000000000000000000000000000000000000000000");
  }
}

// A mixed-order point (base point plus an order-8 point) decodes as well.
TEST(IdentityKeys, MixedOrderPointDecodes) {
  const auto b = from_hex("5866666666666666666666666666666666666666666666666666666666666666");
  const auto t8 = from_hex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05");
  std::array<std::uint8_t, 32> sum{};
  ASSERT_EQ(crypto_core_ed25519_add(sum.data(), b.data(), t8.data()), 0);
  // The sum is accepted by public_key_from_bytes yet refused by libsodium's check below.
  EXPECT_TRUE(public_key_from_bytes(sum).has_value());
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(sum.data()), 0);
}

}  // namespace
}  // namespace qel::identity
