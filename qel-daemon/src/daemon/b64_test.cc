#include "daemon/b64.h"

#include <algorithm>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <sodium.h>

#include "daemon/testing/b64_nettle.h"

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

// The decoder reads whole quads at once and words a refusal separately: a
// fault in any place of any quad, and in the last quad's every shape, must
// be refused with the first fault's text.
struct RefusalCase {
  const char* name;
  std::string text;
  std::string why;  // "" when accepted
};

std::string quads(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "QUJD";
  return s;
}

const RefusalCase kRefusals[] = {
    {"four_symbols", "QUJD", ""},
    {"three_symbols_and_pad", "QUI=", ""},
    {"two_symbols_and_two_pads", "QQ==", ""},
    {"long_and_padded", quads(40) + "QQ==", ""},
    {"every_symbol_once", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", ""},
    {"all_bits_set", "////", ""},
    {"length_one", "Q", "Invalid input length: 1"},
    {"length_two", "QQ", "Invalid padding"},
    {"length_three", "QUJ", "Invalid padding"},
    {"length_five", "QUJDR", "Invalid input length: 5"},
    {"length_six", "QUJDQQ", "Invalid padding"},
    {"length_seven", "QUJDQUI", "Invalid padding"},
    {"long_odd_length", quads(40) + "Q", "Invalid input length: 161"},
    {"space_first", " UJD", "Invalid symbol 32, offset 0."},
    {"space_second", "Q JD", "Invalid symbol 32, offset 1."},
    {"space_third", "QU D", "Invalid symbol 32, offset 2."},
    {"space_fourth", "QUJ ", "Invalid symbol 32, offset 3."},
    {"nul_in_lead", std::string("QU\0DQUJD", 8), "Invalid symbol 0, offset 2."},
    {"bad_deep_in_lead", quads(30) + "QU.D" + quads(9), "Invalid symbol 46, offset 122."},
    {"first_of_two_faults", quads(2) + "Q*JD" + quads(3) + "!UJD", "Invalid symbol 42, offset 9."},
    {"url_alphabet_minus", "QUJ-", "Invalid symbol 45, offset 3."},
    {"url_alphabet_underscore", "_UJD", "Invalid symbol 95, offset 0."},
    {"high_byte_in_lead", "\xc3QJDQUJD", "Invalid symbol 195, offset 0."},
    {"pad_in_lead", "QQ==QUJD", "Invalid symbol 61, offset 2."},
    {"pad_first_of_last", "QUJD=UJD", "Invalid symbol 61, offset 4."},
    {"pad_second_of_last", "QUJDQ=JD", "Invalid symbol 61, offset 5."},
    {"pad_before_symbol", "QUJDQU=D", "Invalid symbol 61, offset 6."},
    {"pad_pad_symbol_pad", "QQ=A", "Invalid symbol 61, offset 2."},
    {"three_pads", "Q===", "Invalid symbol 61, offset 1."},
    {"only_pads", "====", "Invalid symbol 61, offset 0."},
    {"bad_before_pad", "QU*=", "Invalid symbol 42, offset 2."},
    {"bad_before_two_pads", "Q*==", "Invalid symbol 42, offset 1."},
    {"trailing_newline", "QUJD\n", "Invalid symbol 10, offset 4."},
    {"one_pad_short", quads(3) + "QQ=", "Invalid padding"},
    // The bits below the last whole byte must be zero.
    {"two_symbols_low_bit", "QR==", "Invalid last symbol 82, offset 1."},
    {"two_symbols_high_unused_bit", "QY==", "Invalid last symbol 89, offset 1."},
    {"two_symbols_unused_bits_zero", "QQ==", ""},
    {"three_symbols_low_bit", "QUJ=", "Invalid last symbol 74, offset 2."},
    {"three_symbols_second_bit", "QUK=", "Invalid last symbol 75, offset 2."},
    {"three_symbols_unused_bits_zero", "QUI=", ""},
    {"long_unused_bits", quads(10) + "//+=", "Invalid last symbol 43, offset 42."},
};

// A case shows as its name: its text may hold any byte.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class Base64Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Base64Refusal, DecodesOrWordsTheFirstFault) {
  const auto& c = GetParam();
  EXPECT_EQ(refusal(c.text), c.why);
  auto dec = decode(c.text);
  ASSERT_EQ(bool(dec), c.why.empty()) << (dec ? "accepted" : dec.error());
  if (dec) {
    EXPECT_EQ(encode(std::span<const std::byte>(*dec)), c.text);
  } else {
    EXPECT_EQ(dec.error(), c.why);
  }
  // The unsigned form decodes and refuses alike.
  auto u8 = decode_u8(c.text);
  ASSERT_EQ(bool(u8), bool(dec));
  if (u8) {
    EXPECT_TRUE(std::ranges::equal(std::as_bytes(std::span(*u8)), *dec));
  } else {
    EXPECT_EQ(u8.error(), dec.error());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Base64Refusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase>& row) { return std::string(row.param.name); });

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

// nettle's decoder as a second reference (it skips white space and leaves
// unused bits unchecked, so a canonical text is one it decodes and that the
// bytes encode back to): texts of every length up to a few quads over a
// small alphabet, then long mutated encodings.
std::optional<Bytes> nettle_canonical(const std::string& s) {
  auto out = qel::testing::nettle_base64_bytes(s);
  if (!out || encode(std::span<const std::byte>(*out)) != s) return std::nullopt;
  return out;
}

TEST(Base64, AgreesWithNettle) {
  const std::string alphabet = "AQgw/+=9 \n\x80";
  int accepted = 0;
  int total = 0;
  for (std::size_t len = 0; len <= 5; ++len) {
    std::vector<std::size_t> digit(len, 0);
    for (;;) {
      std::string s;
      for (auto d : digit) s += alphabet[d];
      auto ref = nettle_canonical(s);
      auto dec = decode(s);
      ASSERT_EQ(bool(dec), bool(ref)) << "input: " << s;
      if (dec) {
        ++accepted;
        EXPECT_EQ(*dec, *ref);
      }
      ++total;
      std::size_t k = 0;
      while (k < len && ++digit[k] == alphabet.size()) digit[k++] = 0;
      if (k == len) break;
    }
  }
  EXPECT_GT(accepted, 100);
  std::mt19937 rng(5);
  for (int i = 0; i < 20000; ++i) {
    std::string raw(rng() % 3000, '\0');
    for (auto& c : raw) c = char(rng());
    std::string s = encode(raw);
    if (rng() % 2 && !s.empty()) s[rng() % s.size()] = alphabet[rng() % alphabet.size()];
    auto ref = nettle_canonical(s);
    auto dec = decode(s);
    ASSERT_EQ(bool(dec), bool(ref)) << "input: " << s;
    if (dec) {
      EXPECT_EQ(*dec, *ref);
    }
  }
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

// Texts longer than the decoder's piece: every length around a piece's end
// round-trips, and padding or a bad symbol at or next to a piece's end is
// refused with the text refusal() words from the whole input.
TEST(Base64, TextsAcrossPiecesRoundTripOrAreRefusedWhole) {
  constexpr std::size_t kPiece = 16 * 1024;  // the decoder's piece, in characters
  for (std::size_t bytes : {kPiece / 4 * 3 - 1, kPiece / 4 * 3, kPiece / 4 * 3 + 1, 3 * kPiece / 4 * 3 + 2,
                            std::size_t{1} << 20}) {
    SCOPED_TRACE(bytes);
    std::string raw(bytes, '\0');
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = char(i * 2654435761u >> 9);
    auto dec = decode(encode(raw));
    ASSERT_TRUE(dec);
    EXPECT_EQ(text(*dec), raw);
  }
  std::string base = encode(std::string(3 * kPiece / 4 * 3, 'q'));
  struct Row {
    const char* name;
    std::size_t at;
    std::string_view put;
  };
  const Row rows[] = {
      {"padding ends the first piece", kPiece - 4, "AA=="},
      {"one pad ends the first piece", kPiece - 4, "AAA="},
      {"padding starts the second piece", kPiece, "AA=="},
      {"bad symbol ends a piece", 2 * kPiece - 1, "*"},
      {"bad last symbol before padding mid-text", kPiece - 4, "AB=="},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string t = base;
    t.replace(r.at, r.put.size(), r.put);
    auto got = decode(t);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), refusal(t));
  }
}

}  // namespace
}  // namespace qel::b64
