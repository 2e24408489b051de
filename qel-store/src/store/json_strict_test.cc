#include "store/json_strict.h"

#include <gtest/gtest.h>

#include <string>

#include "store/peeraddrs.h"
#include "store/roster.h"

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

TEST(JsonStrict, NestingIsBoundedSoDeepFilesAreRefusedNotFatal) {
  auto nested = [](std::size_t levels, const char* open, const char* close, const char* inner) {
    std::string s;
    for (std::size_t i = 0; i < levels; ++i) s += open;
    s += inner;
    for (std::size_t i = 0; i < levels; ++i) s += close;
    return s;
  };
  EXPECT_TRUE(parse(nested(MAX_DEPTH, "[", "]", "")));
  EXPECT_TRUE(parse(nested(MAX_DEPTH, "{\"a\":", "}", "1")));
  EXPECT_FALSE(parse(nested(MAX_DEPTH + 1, "[", "]", "")));
  EXPECT_FALSE(parse(nested(MAX_DEPTH + 1, "{\"a\":", "}", "1")));
  // Deep enough to overflow the stack when a record copies the value: the
  // store reads it as unusable instead.
  const std::string roster = R"({"members":[{"pubkey_hex":"a","subnet":"s","label":"","machine_id":"","address":)" +
                             nested(300'000, "[", "]", "") + R"(,"last_seen":"","lease_epoch":1}]})";
  EXPECT_FALSE(parse(roster));
  EXPECT_FALSE(json_record::from_text<RosterStore>(roster));
  EXPECT_FALSE(json_record::from_text<PeerAddrStore>(R"({"addrs":{"k":)" + nested(300'000, "[", "]", "") + "}}"));
}

TEST(JsonStrict, DumpRefusesInvalidUtf8) {
  EXPECT_EQ(dump(Json::parse(R"({"a":[]})"), 2).value(), "{\n  \"a\": []\n}");
  EXPECT_FALSE(dump(Json(std::string("\xff")), -1));
}

}  // namespace
}  // namespace qel::json_strict
