#include "store/json_strict.h"

#include <gtest/gtest.h>

namespace qel::json_strict {
namespace {

TEST(JsonStrict, DuplicatesAreRecordedWithTheirObjectPointer) {
  auto doc = parse(R"({"a":1,"a":2,"l":[{"k":1},{"k":1,"k":2}],"x/y":{"~":0,"~":1}})");
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->duplicated("", "a"));
  EXPECT_FALSE(doc->duplicated("/l/0", "k"));
  EXPECT_TRUE(doc->duplicated("/l/1", "k"));
  EXPECT_TRUE(doc->duplicated("/x~1y", "~"));
  EXPECT_EQ(doc->duplicates.size(), 3u);
  EXPECT_TRUE(doc->any_duplicate_in(""));
  EXPECT_FALSE(doc->any_duplicate_in("/l/0"));
  EXPECT_EQ(doc->value["a"], 2);  // the DOM keeps the last value
}

TEST(JsonStrict, RefusesWhatALenientParserAccepts) {
  for (const char* bad : {"\xef\xbb\xbf{}", "{} x", "{}{}", "{\"a\":\"\xc0\xaf\"}", "", "{,}", "{\"a\":1,}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse(bad));
  }
  EXPECT_TRUE(parse(" \r\n\t{}\n "));
}

TEST(JsonStrict, DumpRefusesInvalidUtf8) {
  EXPECT_EQ(dump(Json::parse(R"({"a":[]})"), 2).value(), "{\n  \"a\": []\n}");
  EXPECT_FALSE(dump(Json(std::string("\xff")), -1));
}

}  // namespace
}  // namespace qel::json_strict
