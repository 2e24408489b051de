#include "daemon/b64.h"

#include <random>
#include <string>

#include <gtest/gtest.h>
#include <sodium.h>

namespace qel::b64 {
namespace {

std::string text(const Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// RFC 4648 section 10.
TEST(Base64, KnownAnswers) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="},
  };
  for (const auto& [raw, enc] : vectors) {
    SCOPED_TRACE(enc);
    EXPECT_EQ(encode(raw), enc);
    auto dec = decode(enc);
    ASSERT_TRUE(dec) << dec.error();
    EXPECT_EQ(text(*dec), raw);
  }
}

TEST(Base64, Refusals) {
  const std::pair<std::string, std::string> cases[] = {
      {"QQ", "Invalid padding"},
      {"QQ=", "Invalid padding"},
      {"QR==", "Invalid last symbol 82, offset 1."},
      {"QUJE", ""},
      {"QUI=", ""},
      {"QUJ=", "Invalid last symbol 74, offset 2."},
      {"QQ===", "Invalid symbol 61, offset 2."},
      {"Q Q==", "Invalid symbol 32, offset 1."},
      {"QQ==\n", "Invalid symbol 10, offset 4."},
      {"QQ==\r\n", "Invalid symbol 61, offset 2."},
      {"QUJDR", "Invalid input length: 5"},
      {"Q", "Invalid input length: 1"},
      {"Q===", "Invalid symbol 61, offset 1."},
      {"====", "Invalid symbol 61, offset 0."},
      {"QQ-=", "Invalid symbol 45, offset 2."},
      {"Pz8_", "Invalid symbol 95, offset 3."},
      {"QQ==QQ==", "Invalid symbol 61, offset 2."},
      {"QUJ\xff", "Invalid symbol 255, offset 3."},
      {"QUJ\x80", "Invalid symbol 128, offset 3."},
      {"QQ=A", "Invalid symbol 61, offset 2."},
  };
  for (const auto& [in, why] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(refusal(in), why);
    auto dec = decode(in);
    EXPECT_EQ(bool(dec), why.empty());
    if (!dec) {
      EXPECT_EQ(dec.error(), why);
    }
  }
}

TEST(Base64, EmptyTextIsNoBytes) {
  auto dec = decode("");
  ASSERT_TRUE(dec);
  EXPECT_TRUE(dec->empty());
  EXPECT_EQ(encode(std::string_view()), "");
}

// The classifier words refusals only; the library decides. They must agree:
// "" exactly on what the library accepts, over short strings of every shape.
TEST(Base64, ClassifierAgreesWithTheDecoder) {
  const std::string alphabet = "AQRgw/+=z9 -_\n\x80";
  std::mt19937 rng(7);
  int accepted = 0;
  for (int i = 0; i < 40000; ++i) {
    std::string s;
    const int len = int(rng() % 10);
    for (int k = 0; k < len; ++k) s += alphabet[rng() % alphabet.size()];
    if (rng() % 3 == 0) {  // mutate a real encoding
      std::string raw(rng() % 7, '\0');
      for (auto& c : raw) c = char(rng());
      s = encode(raw);
      if (!s.empty() && rng() % 2) s[rng() % s.size()] = alphabet[rng() % alphabet.size()];
    }
    const bool ok = bool(decode(s));
    ASSERT_EQ(refusal(s).empty(), ok) << "input: " << s;
    if (ok) {
      ++accepted;
      auto again = decode(s);
      EXPECT_EQ(encode(std::span<const std::byte>(*again)), s);
    }
  }
  EXPECT_GT(accepted, 1000);
}

// libsodium's strict decoder of the original alphabet as the independent
// reference: the same texts accepted, the same bytes out, the same encodings.
TEST(Base64, AgreesWithLibsodium) {
  ASSERT_GE(sodium_init(), 0);
  const std::string alphabet = "AQRgw/+=z9 -_\n\x80";
  std::mt19937 rng(11);
  int accepted = 0;
  for (int i = 0; i < 40000; ++i) {
    std::string raw(rng() % 40, '\0');
    for (auto& c : raw) c = char(rng());
    std::string s = encode(raw);
    std::string ref(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(ref.data(), ref.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    ref.pop_back();
    ASSERT_EQ(s, ref);
    if (rng() % 2) {
      if (!s.empty()) s[rng() % s.size()] = alphabet[rng() % alphabet.size()];
      if (rng() % 4 == 0) s += alphabet[rng() % alphabet.size()];
    }
    Bytes lib(s.size() / 4 * 3 + 3);
    std::size_t len = 0;
    bool lib_ok = s.empty() || sodium_base642bin(reinterpret_cast<unsigned char*>(lib.data()), lib.size(), s.data(),
                                                 s.size(), nullptr, &len, nullptr,
                                                 sodium_base64_VARIANT_ORIGINAL) == 0;
    // The library reads every byte of 0x80 and above as "/"; we refuse them.
    if (s.find('\x80') != std::string::npos) lib_ok = false;
    lib.resize(len);
    auto dec = decode(s);
    ASSERT_EQ(bool(dec), lib_ok) << "input: " << s;
    if (dec) {
      ++accepted;
      EXPECT_EQ(*dec, lib);
    }
  }
  EXPECT_GT(accepted, 20000);
}

TEST(Base64, LargeChunkRoundTrips) {
  std::string raw(8192, '\0');
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = char(i * 131);
  auto enc = encode(raw);
  EXPECT_EQ(enc.size(), 10924u);
  auto dec = decode(enc);
  ASSERT_TRUE(dec);
  EXPECT_EQ(text(*dec), raw);
}

}  // namespace
}  // namespace qel::b64
