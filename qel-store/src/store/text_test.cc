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
  EXPECT_EQ(trim("\x82\x85 "), "\x82\x85");
  EXPECT_EQ(trim("\xe3\x80 "), "\xe3\x80");
}

}  // namespace
}  // namespace qel::text
