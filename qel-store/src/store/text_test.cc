/*
 * Checks the three text rules against fixed rows: strict UTF-8 validity, trimming of Unicode white
 * space from both ends, and unsigned decimal parsing for the default 64-bit type and for uint8_t.
 * The table tests label each failing row with SCOPED_TRACE, so the report names the row.
 */
#include "store/text.h"

#include <gtest/gtest.h>

namespace qel::text {
namespace {

TEST(Text, Utf8Validity) {
  struct Row { const char* name; std::string_view s; bool valid; };
  const Row rows[] = {
      {"ascii", "hello", true},
      {"two-byte", "caf\xc3\xa9", true},
      {"four-byte", "\xf0\x9f\x98\x80", true},
      {"lone continuation", "\x80", false},
      {"overlong slash", "\xc0\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"truncated", "\xe2\x82", false},
      {"0xff", "a\xff", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows cover a lone continuation byte, an overlong form, a surrogate, a value above the
    // limit and a cut-off sequence. valid_utf8 must reject each of these.
    EXPECT_EQ(valid_utf8(row.s), row.valid);
  }
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim("  42\n"), "42");
  EXPECT_EQ(trim("\t\r\n "), "");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim("\xc2\xa0x y\xe3\x80\x80"), "x y");  // NBSP and ideographic space
  EXPECT_EQ(trim("caf\xc3\xa9"), "caf\xc3\xa9");
  // Bytes outside valid UTF-8 are kept, even one whose value is NEL's.
  EXPECT_EQ(trim(" \x85 x \xc2"), "\x85 x \xc2");
  // In the trailing loop the space goes first. The step back then stops at index 0, where the byte
  // starts no sequence. decode_at gives length 1, which does not reach the end, so trimming stops.
  EXPECT_EQ(trim("\x82\x85 "), "\x82\x85");
  // The three-byte lead runs past the end, so decode_at returns 1 and both bytes stay.
  EXPECT_EQ(trim("\xe3\x80 "), "\xe3\x80");
}

TEST(Text, UnsignedDecimal) {
  struct Row {
    const char* name;
    std::string_view s;
    std::optional<std::uint64_t> want;
  };
  const Row rows[] = {
      {"digits", "64", 64},
      {"leading plus", "+64", 64},
      {"zero", "0", 0},
      {"largest", "18446744073709551615", UINT64_MAX},
      {"overflow", "18446744073709551616", std::nullopt},
      {"empty", "", std::nullopt},
      {"plus alone", "+", std::nullopt},
      {"two plus signs", "++1", std::nullopt},
      {"minus", "-1", std::nullopt},
      {"leading space", " 64", std::nullopt},
      {"trailing newline", "64\n", std::nullopt},
      {"letters", "6a", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_unsigned(row.s), row.want);
  }
  EXPECT_EQ(parse_unsigned<std::uint8_t>("255"), std::uint8_t{255});
  // 256 overflows uint8_t, so from_chars reports out of range and the result is nullopt.
  EXPECT_EQ(parse_unsigned<std::uint8_t>("256"), std::nullopt);
}

}  // namespace
}  // namespace qel::text
