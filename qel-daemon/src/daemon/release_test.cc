/*
 * Checks sha256_hex against three known-answer vectors (an empty input, a short one, and one that
 * needs two blocks after padding) and hex_lower on bytes that need leading zeros.
 */
#include "daemon/release.h"

#include <gtest/gtest.h>

namespace qel::release {
namespace {

// FIPS 180-4 / NIST example vectors.
TEST(Release, Sha256KnownAnswers) {
  EXPECT_EQ(sha256_hex(std::string_view("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string_view("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Release, HexLower) {
  const std::uint8_t bytes[] = {0x00, 0xff, 0x0a};
  EXPECT_EQ(hex_lower(bytes), "00ff0a");
  // An empty span gives an empty string, not an error.
  EXPECT_EQ(hex_lower(std::span<const std::uint8_t>()), "");
}

}  // namespace
}  // namespace qel::release
